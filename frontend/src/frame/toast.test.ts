import { afterEach, describe, expect, it, vi } from 'vitest';
import { current_toasts, dismiss_toast, toast } from './toast';

afterEach(() => {
  for (const t of current_toasts()) dismiss_toast(t.id);
  vi.useRealTimers();
});

const shown = () => current_toasts().map((t) => `${t.kind}:${t.text}`);

describe('toasts', () => {
  it('a loading toast stays until its outcome replaces it; the outcome goes after 2,000 ms', () => {
    vi.useFakeTimers();
    const id = toast.loading('Saving...');
    vi.advanceTimersByTime(10_000);
    expect(shown()).toEqual(['loading:Saving...']);

    toast.success('Saved', { replace: id });
    expect(shown()).toEqual(['success:Saved']);
    vi.advanceTimersByTime(1_999);
    expect(shown()).toEqual(['success:Saved']);
    vi.advanceTimersByTime(1);
    expect(shown()).toEqual([]);
  });

  it('honours a given duration, and an earlier timer does not remove a replacement', () => {
    vi.useFakeTimers();
    const id = toast.error('Connect failed', { duration: 500 });
    vi.advanceTimersByTime(400);
    toast.error('Connect failed', { replace: id, duration: 3_000 });
    vi.advanceTimersByTime(200);
    expect(shown()).toEqual(['error:Connect failed']);
    vi.advanceTimersByTime(2_800);
    expect(shown()).toEqual([]);
  });
});
