import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  failed: boolean;
}

/** Replaces the whole page with a short notice when rendering fails. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    document.body.dataset.appReady = 'true';
    console.error('Renderer startup failed', error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="failure-screen">
        <div className="glass-panel failure-card" role="alert">
          <h1 className="font-serif">Murlin</h1>
          <p>The desktop interface failed to start correctly.</p>
          <p className="text-small">Please reopen the app. If this keeps happening, use the tray menu to send the error log.</p>
        </div>
      </div>
    );
  }
}
