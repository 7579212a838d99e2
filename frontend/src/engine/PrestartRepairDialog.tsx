import { CircleCheck, CircleX } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import '../screens/home/home.css';
import type { OrphanProcess } from '../bridge';
import { ModalLayer } from '../frame/window-layer';
import { translate, type MessageKey } from '../utils/i18n';
import {
  connector_fills,
  is_finished,
  REPAIR_STEPS,
  run_repair,
  step_marks,
  type RepairPhase,
  type RepairRunDeps,
  type StepMark,
} from './prestart-repair';
import { prestart_text } from './prestart-texts';

export interface PrestartRepairDialogProps {
  visible: boolean;
  /** The processes `prestart_check` found on the proxy port. */
  orphanPids: number[];
  /** Who they are (program name and path); a process missing here is shown by its id alone. */
  orphanProcesses?: OrphanProcess[];
  /** Called once after the port was verified free. */
  onSuccess: () => void;
  /** Cancel before the clean-up, or Close after it failed: the pending connect is dropped. */
  onClose: () => void;
  /** Tests replace the back-end call and the pauses. */
  run?: Pick<RepairRunDeps, 'kill' | 'sleep'>;
}

const STEP_LABELS: Record<(typeof REPAIR_STEPS)[number], MessageKey> = {
  detecting: 'prestart_detecting',
  killing: 'prestart_killing',
  verifying: 'prestart_verifying',
};

function title_key(phase: RepairPhase): MessageKey {
  if (phase === 'failed') return 'prestart_failed';
  if (phase === 'success') return 'prestart_success';
  return 'prestart_repair_title';
}

/** One process that holds the port: its program's name and id, and the program's path below. */
function HolderChip(props: { pid: number; holder: OrphanProcess | undefined }) {
  const name = props.holder?.name ?? null;
  const path = props.holder?.path ?? null;
  if (name === null && path === null) {
    return (
      <span className="tavrix-repair-chip" data-repair-pid={props.pid}>
        {translate('prestart_pid_label')} {props.pid}
      </span>
    );
  }
  return (
    <span className="tavrix-repair-chip tavrix-repair-chip--holder" data-repair-pid={props.pid} title={path ?? undefined}>
      <span className="tavrix-repair-chip-head">
        <span className="tavrix-repair-chip-name" data-repair-name>
          {name ?? translate('prestart_pid_label')}
        </span>
        <span className="tavrix-repair-chip-pid">PID {props.pid}</span>
      </span>
      {path !== null && (
        <span className="tavrix-repair-chip-path" data-repair-path>
          {path}
        </span>
      )}
    </span>
  );
}

function StepDot(props: { mark: StepMark }) {
  if (props.mark === 'done') return <CircleCheck size={18} fill="var(--tavrix-blue)" color="var(--tavrix-card)" />;
  if (props.mark === 'error') return <CircleX size={18} fill="var(--tavrix-red)" color="var(--tavrix-card)" />;
  return <span className={`tavrix-repair-dot tavrix-repair-dot--${props.mark}`} />;
}

/**
 * The repair dialog: shows the processes that hold the proxy port and the three steps, and ends
 * the processes only after the user pressed Clean up. Hiding it (`visible` false) forgets the run,
 * so the next opening starts again at "detecting".
 */
export function PrestartRepairDialog(props: PrestartRepairDialogProps) {
  if (!props.visible) return null;
  return <RepairCard {...props} />;
}

function RepairCard(props: PrestartRepairDialogProps) {
  const [phase, setPhase] = useState<RepairPhase>('detecting');
  const [failingStep, setFailingStep] = useState(0);
  // One run per opening: the card is mounted afresh for each opening.
  const [started, setStarted] = useState(false);
  const runGuard = useRef(false);
  const live = useRef(true);
  const succeeded = useRef(false);
  const latest = useRef(props);
  useEffect(() => {
    latest.current = props;
  });
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // After a verified release the connect goes on once: at the end of the pause, or earlier when
  // the user presses Close meanwhile.
  const succeed = () => {
    if (succeeded.current) return;
    succeeded.current = true;
    latest.current.onSuccess();
  };

  const cleanUp = () => {
    if (runGuard.current) return;
    runGuard.current = true;
    setStarted(true);
    void run_repair({
      ...latest.current.run,
      live: () => live.current,
      onPhase: (p, step) => {
        setPhase(p);
        setFailingStep(step);
      },
      onSuccess: succeed,
    });
  };

  const finished = is_finished(phase);
  const awaitingConfirmation = !started;
  const marks = step_marks(phase, failingStep);
  const fills = connector_fills(phase, failingStep);

  return (
    // A tap beside the card does what the footer's Cancel or Close does; nothing while the clean-up runs.
    <ModalLayer
      label={translate(title_key(phase))}
      className="tavrix-repair-layer"
      layer={{ 'data-prestart-dialog': true, 'data-phase': phase }}
      backdrop={{ 'data-backdrop': true }}
      onBackdrop={awaitingConfirmation || phase === 'failed' ? props.onClose : phase === 'success' ? succeed : undefined}
    >
      <div className="tavrix-repair-card">
        {finished && (
          <div className={`tavrix-repair-badge tavrix-repair-badge--${phase}`} data-repair-badge={phase}>
            {phase === 'success' ? (
              <CircleCheck size={28} fill="var(--tavrix-green)" color="var(--tavrix-card)" />
            ) : (
              <CircleX size={28} fill="var(--tavrix-red)" color="var(--tavrix-card)" />
            )}
          </div>
        )}
        <h2 className="tavrix-repair-title" data-repair-title>
          {translate(title_key(phase))}
        </h2>
        {!finished && props.orphanPids.length > 0 && (
          <div className="tavrix-repair-chips">
            {props.orphanPids.map((pid) => (
              <HolderChip key={pid} pid={pid} holder={props.orphanProcesses?.find((p) => p.pid === pid)} />
            ))}
          </div>
        )}
        {awaitingConfirmation && (
          <p className="tavrix-repair-hint" data-repair-hint>
            {prestart_text('prestart_confirm_hint')}
          </p>
        )}
        <ol className="tavrix-repair-steps">
          {REPAIR_STEPS.map((step, i) => {
            const mark = marks[i] ?? 'idle';
            const fill = fills[i];
            return (
              <li key={step} className={`tavrix-repair-step tavrix-repair-step--${mark}`} data-step={step} data-mark={mark}>
                <div className="tavrix-repair-rail">
                  <StepDot mark={mark} />
                  {fill !== undefined && (
                    <span className="tavrix-repair-connector" data-fill={fill}>
                      <span style={{ height: `${fill * 100}%` }} />
                    </span>
                  )}
                </div>
                <span className="tavrix-repair-label">{translate(STEP_LABELS[step])}</span>
              </li>
            );
          })}
        </ol>
        <div className="tavrix-repair-footer">
          {awaitingConfirmation ? (
            <>
              <button type="button" className="tavrix-repair-button" data-repair-cancel onClick={props.onClose}>
                {translate('cancel')}
              </button>
              <button type="button" className="tavrix-repair-button tavrix-repair-button--primary" data-repair-confirm onClick={cleanUp}>
                {prestart_text('prestart_clean_up')}
              </button>
            </>
          ) : finished ? (
            <button
              type="button"
              className={`tavrix-repair-button tavrix-repair-button--close tavrix-repair-button--${phase}`}
              data-repair-close
              onClick={phase === 'success' ? succeed : props.onClose}
            >
              {translate('close')}
            </button>
          ) : (
            <span className="tavrix-spinner tavrix-spinner-dots tavrix-spinner-sm" role="progressbar">
              <span />
              <span />
              <span />
            </span>
          )}
        </div>
      </div>
    </ModalLayer>
  );
}
