import { useLayoutEffect, useMemo, useRef, useState, type UIEvent } from 'react';
import { Funnel, MessageSquare } from 'lucide-react';
import { translate } from '../../utils/i18n';
import { filter_rows, highlight_parts, type LogRing, type LogRow } from './log-rows';

/** Distance from the end of the list, in pixels, within which the list keeps following new rows. */
export const FOLLOW_WITHIN_PX = 5;
const ROW_ESTIMATE_PX = 20;
const OVERSCAN_ROWS = 12;
/** The height drawn before the list has been laid out (tests, a hidden panel). */
const FALLBACK_VIEWPORT_PX = 600;

function Message({ text, filter }: { text: string; filter: string }) {
  // Text nodes only: the engine's text never becomes markup.
  return (
    <span className="tavrix-logrow-message">
      {highlight_parts(text, filter).map((p, i) =>
        p.marked ? (
          <mark key={i} className="tavrix-highlight">
            {p.text}
          </mark>
        ) : (
          p.text
        ),
      )}
    </span>
  );
}

function Row({ row, filter }: { row: LogRow; filter: string }) {
  return (
    <div className="tavrix-logrow" data-seq={row.seq}>
      <span className="tavrix-logrow-time">{row.timestamp}</span>
      <Message text={row.message} filter={filter} />
    </div>
  );
}

export interface LogPanelProps {
  rows: LogRing;
  /** Changes whenever the rows do. */
  version: number;
  filter: string;
  autoScroll: boolean;
  setAutoScroll: (on: boolean) => void;
  /** Whether the logs tab is the one shown. */
  active: boolean;
}

/**
 * The log rows, drawn virtually: only the rows in view (and a few around them) are in the page,
 * whatever the number of rows kept. Rows wrap, so their heights are measured once drawn.
 */
export function LogPanel({ rows, version, filter, autoScroll, setAutoScroll, active }: LogPanelProps) {
  const scroller = useRef<HTMLDivElement>(null);
  // Measured row heights by row number; kept across draws, changed only after drawing.
  const [heights] = useState(() => ({ bySeq: new Map<number, number>() }));
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(FALLBACK_VIEWPORT_PX);
  const [measured, setMeasured] = useState(0);

  // eslint-disable-next-line react-hooks/exhaustive-deps -- `version` says the ring changed
  const shown = useMemo(() => filter_rows(rows, filter), [rows, filter, version]);

  // Offsets of every shown row (measured heights, else the estimate).
  const offsets = useMemo(() => {
    const out = new Float64Array(shown.length + 1);
    for (let i = 0; i < shown.length; i += 1) out[i + 1] = (out[i] as number) + (heights.bySeq.get(shown.at(i).seq) ?? ROW_ESTIMATE_PX);
    return out;
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `measured` says heights changed
  }, [shown, measured, heights]);
  const total = offsets[shown.length] as number;

  let first = 0;
  let lo = 0;
  let hi = shown.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((offsets[mid + 1] as number) <= scrollTop) lo = mid + 1;
    else hi = mid;
  }
  first = Math.max(0, lo - OVERSCAN_ROWS);
  let last = lo;
  while (last < shown.length && (offsets[last] as number) < scrollTop + viewport) last += 1;
  last = Math.min(shown.length, last + OVERSCAN_ROWS);
  const drawn: LogRow[] = [];
  for (let i = first; i < last; i += 1) drawn.push(shown.at(i));

  // Measure what was drawn; a changed height redraws with the new offsets.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let changed = false;
    for (const node of el.querySelectorAll<HTMLElement>('.tavrix-logrow')) {
      const h = node.offsetHeight;
      const seq = Number(node.dataset.seq);
      if (h > 0 && heights.bySeq.get(seq) !== h) {
        heights.bySeq.set(seq, h);
        changed = true;
      }
    }
    if (heights.bySeq.size > rows.capacity * 2) {
      // Forget the rows that left the ring.
      const oldest = rows.length > 0 ? rows.at(0).seq : Infinity;
      for (const seq of heights.bySeq.keys()) if (seq < oldest) heights.bySeq.delete(seq);
    }
    if (changed) setMeasured((m) => m + 1);
    const h = el.clientHeight || FALLBACK_VIEWPORT_PX;
    if (h !== viewport) setViewport(h);
  }, [first, last, shown, viewport, heights, rows]);

  // Following: to the end whenever the shown rows change, when following is switched on and when
  // the tab is shown again.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !active || !autoScroll) return;
    el.scrollTop = el.scrollHeight;
    setScrollTop(el.scrollTop);
  }, [shown, total, autoScroll, active]);

  const onScroll = (e: UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    setScrollTop(el.scrollTop);
    if (!active) return;
    setAutoScroll(el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_WITHIN_PX);
  };

  if (shown.length === 0) {
    return (
      <div className="tavrix-log-note" data-log-note={filter === '' ? 'empty' : 'no-match'}>
        {filter === '' ? (
          <>
            <MessageSquare size={28} />
            <span>{translate('no_log_records')}</span>
          </>
        ) : (
          <>
            <Funnel size={28} />
            <span>{translate('no_matching_logs')}</span>
            <code className="tavrix-log-note-filter">{filter}</code>
          </>
        )}
      </div>
    );
  }
  return (
    <div className="tavrix-log-scroller tavrix-selectable" ref={scroller} onScroll={onScroll} data-log-list>
      <div className="tavrix-log-space" style={{ height: total }}>
        <div className="tavrix-log-drawn" style={{ transform: `translateY(${offsets[first] as number}px)` }}>
          {drawn.map((row) => (
            <Row key={row.seq} row={row} filter={filter} />
          ))}
        </div>
      </div>
    </div>
  );
}
