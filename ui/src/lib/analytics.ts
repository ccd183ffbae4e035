/**
 * Opt-in analytics capture. Nothing is sent unless the user has opted in; until the consent
 * card exists the page never opts in, so every capture answers false (not sent).
 */
export async function capture(_event: string, _properties?: Record<string, unknown>): Promise<boolean> {
  return false;
}
