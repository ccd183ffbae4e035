// The interface: the demonstration or the main view, loaded by the page's entry (main.tsx).
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { DemoView } from './components/DemoView';
import { ErrorBoundary } from './components/ErrorBoundary';
import { MainView } from './components/MainView';

export function renderApp(root: HTMLElement, demo: boolean): void {
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary>{demo ? <DemoView /> : <MainView />}</ErrorBoundary>
    </StrictMode>,
  );
}
