/** The demo view (the page opened with ?demo=1); left empty until the demo content exists. */
export function DemoView() {
  return null;
}
