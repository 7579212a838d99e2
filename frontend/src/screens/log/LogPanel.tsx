import { useLayoutEffect, useMemo, useRef, useState, type UIEvent } from 'react';
import { Funnel, MessageSquare } from 'lucide-react';
import { translate } from '../../utils/i18n';
import { filter_rows, highlight_parts, RowHeights, type LogRing, type LogRow } from './log-rows';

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
  // Row heights: `base` is the height of a one-line row (measured once drawn); rows that differ
  // (wrapped ones) are kept by row number. Changed only after drawing.
  const [heights] = useState(() => new RowHeights(ROW_ESTIMATE_PX));
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(FALLBACK_VIEWPORT_PX);
  const [measured, setMeasured] = useState(0);

  // eslint-disable-next-line react-hooks/exhaustive-deps -- `version` says the ring changed
  const shown = useMemo(() => filter_rows(rows, filter), [rows, filter, version]);

  // Where each shown row starts: by multiplication while every row has the base height, else
  // from the sums of the heights.
  const geometry = useMemo(() => {
    const base = heights.base;
    if (heights.uniform) {
      return { total: shown.length * base, offset: (i: number) => i * base, indexAt: (y: number) => Math.floor(y / base) };
    }
    const sums = new Float64Array(shown.length + 1);
    for (let i = 0; i < shown.length; i += 1) sums[i + 1] = (sums[i] as number) + heights.height(shown.at(i).seq);
    const indexAt = (y: number) => {
      let lo = 0;
      let hi = shown.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if ((sums[mid + 1] as number) <= y) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    };
    return { total: sums[shown.length] as number, offset: (i: number) => sums[i] as number, indexAt };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `measured` says heights changed
  }, [shown, measured, heights]);
  const total = geometry.total;

  const top = Math.max(0, Math.min(shown.length, geometry.indexAt(scrollTop)));
  const first = Math.max(0, top - OVERSCAN_ROWS);
  let last = top;
  while (last < shown.length && geometry.offset(last) < scrollTop + viewport) last += 1;
  last = Math.min(shown.length, last + OVERSCAN_ROWS);
  const drawn: LogRow[] = [];
  for (let i = first; i < last; i += 1) drawn.push(shown.at(i));

  // Measure what was drawn; a changed height redraws with the new offsets.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const nodes = [...el.querySelectorAll<HTMLElement>('.tavrix-logrow')];
    const sizes = nodes.map((n) => [Number(n.dataset.seq), n.offsetHeight] as const).filter(([, h]) => h > 0);
    const changed = heights.record(sizes);
    // Forget the rows that left the ring.
    if (heights.bySeq.size > rows.capacity) heights.forgetBefore(rows.length > 0 ? rows.at(0).seq : Infinity);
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
        <div className="tavrix-log-drawn" style={{ transform: `translateY(${geometry.offset(first)}px)` }}>
          {drawn.map((row) => (
            <Row key={row.seq} row={row} filter={filter} />
          ))}
        </div>
      </div>
    </div>
  );
}
