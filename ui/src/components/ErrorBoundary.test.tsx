import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ErrorBoundary } from './ErrorBoundary';

function Broken(): never {
  throw new Error('bad render');
}

describe('ErrorBoundary', () => {
  it('replaces the page with the failure card, marks the page ready and logs the error', () => {
    document.body.dataset.appReady = 'false';
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('heading', { name: 'Murlin' })).toBeTruthy();
    expect(screen.getByText('The desktop interface failed to start correctly.')).toBeTruthy();
    expect(screen.getByText('Please reopen the app. If this keeps happening, use the tray menu to send the error log.')).toBeTruthy();
    expect(document.body.dataset.appReady).toBe('true');
    expect(log).toHaveBeenCalledWith('Renderer startup failed', expect.objectContaining({ message: 'bad render' }), expect.any(String));
    log.mockRestore();
  });
});
