import { Check, ChevronDown } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';

export interface SelectMenuProps<T> {
  /** Names the drop-down for tests and assistive tools. */
  name: string;
  items: readonly T[];
  keyOf: (item: T) => string;
  /** Key of the current entry, if any. */
  current: string | undefined;
  /** What the closed card shows. */
  face: ReactNode;
  renderItem: (item: T, current: boolean) => ReactNode;
  onChoose: (item: T) => void;
  /** The list scrolls beyond this height. */
  maxHeight: number;
  disabled?: (item: T) => boolean;
}

/** Room the list needs below the card beyond its own height before it opens upwards. */
const MARGIN = 16;

/**
 * The home screen's drop-down: a card with the current value and a chevron; pressing it opens a
 * list below it, or above it when the room below is short and the room above is larger. A choice,
 * a press outside or Escape closes it.
 */
export function SelectMenu<T>(props: SelectMenuProps<T>) {
  const [open, setOpen] = useState(false);
  const [upwards, setUpwards] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (ev: PointerEvent) => {
      if (root.current && !root.current.contains(ev.target as Node)) setOpen(false);
    };
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape') setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const toggle = () => {
    if (!open && root.current) {
      const box = root.current.getBoundingClientRect();
      const below = window.innerHeight - box.bottom;
      const above = box.top;
      setUpwards(below < props.maxHeight + MARGIN && above > below);
    }
    setOpen((o) => !o);
  };

  return (
    <div ref={root} className="tavrix-select-menu" data-select-menu={props.name} data-open={open}>
      <button type="button" className="tavrix-select-card" aria-haspopup="listbox" aria-expanded={open} onClick={toggle}>
        <span className="tavrix-select-face">{props.face}</span>
        <ChevronDown size={16} className="tavrix-select-chevron" color={open ? 'var(--tavrix-blue)' : 'var(--tavrix-label-tertiary)'} />
      </button>
      {open && (
        <ul
          role="listbox"
          className={`tavrix-select-list${upwards ? ' tavrix-select-list--up' : ''}`}
          style={{ maxHeight: props.maxHeight }}
          data-select-list={props.name}
        >
          {props.items.map((item) => {
            const key = props.keyOf(item);
            const isCurrent = key === props.current;
            const disabled = props.disabled?.(item) ?? false;
            return (
              <li
                key={key}
                role="option"
                aria-selected={isCurrent}
                aria-disabled={disabled}
                className="tavrix-menu-option tavrix-select-option"
                data-option={key}
                onClick={() => {
                  if (disabled) return;
                  setOpen(false);
                  props.onChoose(item);
                }}
              >
                <span className="tavrix-select-option-body">{props.renderItem(item, isCurrent)}</span>
                <span className="tavrix-select-check">{isCurrent && <Check size={14} color="var(--tavrix-blue)" />}</span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
