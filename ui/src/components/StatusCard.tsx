import type { ReactNode } from 'react';

export type Tone = 'ready' | 'warming' | 'error' | 'idle' | 'neutral';

export function StatusCard({ tone, testId, children }: { tone: Tone; testId?: string; children: ReactNode }) {
  return (
    <section className={`status-card tone-${tone}`} data-testid={testId} data-tone={tone}>
      {children}
    </section>
  );
}
