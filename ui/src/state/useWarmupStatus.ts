import { useCallback, useRef, useState } from 'react';
import { applyWarmupUpdate, INITIAL_WARMUP, type WarmupStatus } from '../lib/warmup';

export type UpdateWarmupState = (input: unknown, userPieces?: readonly string[]) => void;

export function useWarmupStatus(): { warmupStatus: WarmupStatus; updateWarmupState: UpdateWarmupState } {
  const [warmupStatus, setWarmupStatus] = useState(INITIAL_WARMUP);
  const current = useRef(INITIAL_WARMUP);
  const updateWarmupState = useCallback<UpdateWarmupState>((input, userPieces = []) => {
    const next = applyWarmupUpdate(current.current, input, userPieces);
    if (next === current.current) return;
    current.current = next;
    setWarmupStatus(next);
  }, []);
  return { warmupStatus, updateWarmupState };
}
