import { Check, X } from 'lucide-react';
import type { CSSProperties } from 'react';
import { ModalLayer } from '../frame/window-layer';
import { translate, type MessageKey } from '../utils/i18n';
import { APPLY_STEPS, type ApplyStep, type ApplyView } from './apply-flow';

type StepState = 'done' | 'failed' | 'active' | 'waiting';

const BLUE = 'var(--tavrix-blue, #007AFF)';
const RED = 'var(--tavrix-red, #FF3B30)';
const GREEN = 'var(--tavrix-green, #34C759)';
const GREY = 'var(--tavrix-separator, #C7C7CC)';

const STEP_LABELS: Record<ApplyStep, MessageKey> = { init: 'dl_phase_init', import: 'dl_phase_import', start: 'dl_phase_start' };

/** The state of step `k` in the given view. */
export function step_state(view: ApplyView, k: number): StepState {
  if (view.phase === 'done') return 'done';
  if (k < view.stepIndex) return 'done';
  if (k > view.stepIndex) return 'waiting';
  return view.phase === 'error' ? 'failed' : 'active';
}

/** How much of the rail below step `k` is filled: 1, 0.5 or 0. */
function rail_fill(view: ApplyView, k: number): number {
  if (view.phase === 'done' || k < view.stepIndex) return 1;
  if (view.phase !== 'error' && k === view.stepIndex) return 0.5;
  return 0;
}

function Mark(props: { state: StepState }) {
  const round: CSSProperties = { width: 20, height: 20, borderRadius: '50%', display: 'flex', alignItems: 'center', justifyContent: 'center', flex: 'none' };
  switch (props.state) {
    case 'done':
      return (
        <span style={{ ...round, background: BLUE }}>
          <Check size={13} color="#fff" strokeWidth={3} />
        </span>
      );
    case 'failed':
      return (
        <span style={{ ...round, background: RED }}>
          <X size={13} color="#fff" strokeWidth={3} />
        </span>
      );
    case 'active':
      return (
        <span className="tavrix-dot-pulse" style={{ ...round, background: BLUE }}>
          <span style={{ width: 7, height: 7, borderRadius: '50%', background: '#fff' }} />
        </span>
      );
    default:
      return <span style={{ ...round, boxSizing: 'border-box', background: '#fff', border: `2px solid ${GREY}` }} />;
  }
}

const LABEL_STYLE: Record<StepState, CSSProperties> = {
  failed: { color: RED },
  active: { color: 'var(--tavrix-label)', fontWeight: 500 },
  done: { color: 'var(--tavrix-label-secondary)' },
  waiting: { color: 'var(--tavrix-label-tertiary, #8E8E93)' },
};

/** The progress modal of an apply; drawn only while the phase is not none. */
export function ApplyModal(props: { view: ApplyView; onClose: () => void }) {
  const { view } = props;
  if (view.phase === 'none') return null;
  const ended = view.phase === 'done' || view.phase === 'error';
  const labels: Record<ApplyStep, string> = {
    init: translate(STEP_LABELS.init),
    import: translate(STEP_LABELS.import),
    start: translate(view.manual ? 'dl_phase_start_manual' : STEP_LABELS.start),
  };
  let title: MessageKey = 'dl_phase_title';
  if (view.phase === 'error') title = 'connect_failed';
  else if (view.phase === 'done') title = 'dl_phase_done';

  return (
    // Pressing the backdrop does nothing: the modal ends with its own button only.
    <ModalLayer label={translate(title)} layer={{ 'data-dl-apply-modal': view.phase }}>
      <div
        style={{
          position: 'absolute',
          left: '50%',
          top: '50%',
          transform: 'translate(-50%, -50%)',
          width: 300,
          borderRadius: 16,
          padding: 20,
          boxSizing: 'border-box',
          background: 'var(--tavrix-card)',
          boxShadow: 'var(--tavrix-dialog-shadow)',
          color: 'var(--tavrix-label)',
        }}
      >
        {ended && (
          <div
            data-apply-badge={view.phase}
            style={{
              width: 44,
              height: 44,
              margin: '0 auto 10px',
              borderRadius: '50%',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              background: view.phase === 'error' ? 'rgba(255, 59, 48, 0.14)' : 'rgba(52, 199, 89, 0.14)',
            }}
          >
            {view.phase === 'error' ? <X size={24} color={RED} strokeWidth={3} /> : <Check size={24} color={GREEN} strokeWidth={3} />}
          </div>
        )}
        <h2 data-apply-title style={{ margin: '0 0 14px', fontSize: 16, fontWeight: 600, textAlign: 'center' }}>
          {translate(title)}
        </h2>
        <ol style={{ listStyle: 'none', margin: 0, padding: 0 }}>
          {APPLY_STEPS.map((step, k) => {
            const state = step_state(view, k);
            const last = k === APPLY_STEPS.length - 1;
            return (
              <li key={step} data-apply-step={step} data-step-state={state} style={{ display: 'flex', gap: 10 }}>
                <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center' }}>
                  <Mark state={state} />
                  {!last && (
                    <div style={{ width: 2, height: 18, background: GREY, position: 'relative' }}>
                      <div style={{ position: 'absolute', left: 0, top: 0, width: 2, height: `${rail_fill(view, k) * 100}%`, background: BLUE }} />
                    </div>
                  )}
                </div>
                <span style={{ fontSize: 14, lineHeight: '20px', ...LABEL_STYLE[state] }}>{labels[step]}</span>
              </li>
            );
          })}
        </ol>
        {view.phase === 'error' && view.errorMessage !== '' && (
          <div
            data-apply-error
            style={{ marginTop: 12, padding: '8px 10px', borderRadius: 8, fontSize: 13, color: RED, background: 'rgba(255, 59, 48, 0.1)', wordBreak: 'break-word' }}
          >
            {view.errorMessage}
          </div>
        )}
        <div style={{ marginTop: 16, display: 'flex', justifyContent: 'center', gap: 6, minHeight: 8 }}>
          {ended ? (
            <button
              type="button"
              data-apply-close
              onClick={props.onClose}
              style={{ width: '100%', padding: 9, borderRadius: 10, border: 0, fontWeight: 600, cursor: 'pointer', background: BLUE, color: '#fff' }}
            >
              {translate('close')}
            </button>
          ) : (
            [0, 1, 2].map((i) => (
              <span
                key={i}
                style={{ width: 6, height: 6, borderRadius: '50%', background: BLUE, animation: `tavrix-dot 1.2s ${i * 0.18}s ease-in-out infinite` }}
              />
            ))
          )}
        </div>
      </div>
    </ModalLayer>
  );
}
