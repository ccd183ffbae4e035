import type { UnlistenFn } from '../bridge';

/** Collects unlisten functions of one owner; anything arriving after disposal is removed at once. */
export class Subscriptions {
  private readonly unlisteners: UnlistenFn[] = [];
  disposed = false;

  constructor(private readonly failureText = 'Failed to remove listener') {}

  add(unlisten: UnlistenFn): void {
    if (this.disposed) this.remove(unlisten);
    else this.unlisteners.push(unlisten);
  }

  dispose(): void {
    this.disposed = true;
    for (const unlisten of this.unlisteners.splice(0)) this.remove(unlisten);
  }

  private remove(unlisten: UnlistenFn): void {
    try {
      unlisten();
    } catch (error) {
      console.warn(this.failureText, error);
    }
  }
}
