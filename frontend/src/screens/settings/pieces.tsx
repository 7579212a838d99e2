/**
 * The small set of rows, lists, sheets and fields that the settings screen and the developer
 * options are built from. Every screen that shows settings uses these; none draws its own.
 */

import { ChevronRight } from 'lucide-react';
import { useEffect, type ReactNode } from 'react';
import { ModalLayer } from '../../frame/window-layer';
import { translate } from '../../utils/i18n';
import '../../style/settings.css';

export interface SettingsRowProps {
  icon: ReactNode;
  title: string;
  subTitle?: string;
  /** Text or element shown at the right, before the chevron. */
  badge?: ReactNode;
  onPress: () => void;
  disabled?: boolean;
  /** Drawn without the chevron (rows whose right side says it all). */
  noChevron?: boolean;
  /** Drawn under the row's content, across its bottom edge (a progress bar). */
  footer?: ReactNode;
  /** Names the row for tests and styles. */
  id?: string;
}

/** A full-width button: icon tile, title, optional subtitle and badge, chevron. */
export function SettingsRow(props: SettingsRowProps) {
  const disabled = props.disabled ?? false;
  return (
    <button
      type="button"
      className="tavrix-row tavrix-settings-row"
      data-settings-row={props.id}
      disabled={disabled}
      aria-disabled={disabled}
      onClick={() => {
        if (!disabled) props.onPress();
      }}
    >
      <span className="tavrix-settings-icon">{props.icon}</span>
      <span className="tavrix-settings-text">
        <span className="tavrix-settings-title">{props.title}</span>
        {props.subTitle !== undefined && <span className="tavrix-settings-subtitle">{props.subTitle}</span>}
      </span>
      {props.badge !== undefined && props.badge !== null && <span className="tavrix-settings-badge">{props.badge}</span>}
      {!props.noChevron && <ChevronRight className="tavrix-settings-chevron" size={16} aria-hidden />}
      {props.footer}
    </button>
  );
}

export interface ToggleRowProps {
  icon: ReactNode;
  title: string;
  subTitle?: string;
  isEnabled: boolean;
  onToggle: () => void;
  id?: string;
}

/** A row with a switch; a tap anywhere on the row flips it. */
export function ToggleRow(props: ToggleRowProps) {
  return (
    <label className="tavrix-row tavrix-settings-row" data-settings-row={props.id}>
      <span className="tavrix-settings-icon">{props.icon}</span>
      <span className="tavrix-settings-text">
        <span className="tavrix-settings-title">{props.title}</span>
        {props.subTitle !== undefined && <span className="tavrix-settings-subtitle">{props.subTitle}</span>}
      </span>
      <input type="checkbox" className="tavrix-toggle" checked={props.isEnabled} onChange={() => props.onToggle()} />
    </label>
  );
}

export interface ChoiceOption<K extends string = string> {
  key: K;
  label: string;
  sublabel?: string;
  disabled?: boolean;
}

export interface ChoiceListProps<K extends string> {
  value: K | undefined;
  onChange: (key: K) => void;
  options: readonly ChoiceOption<K>[];
  label?: string;
}

/** A grouped list of radio rows; the row whose key equals `value` is shown selected. */
export function ChoiceList<K extends string>(props: ChoiceListProps<K>) {
  return (
    <div className="tavrix-choice-list" role="radiogroup" aria-label={props.label}>
      {props.options.map((o) => {
        const selected = o.key === props.value;
        return (
          <button
            key={o.key}
            type="button"
            role="radio"
            className="tavrix-choice"
            data-choice={o.key}
            aria-checked={selected}
            aria-disabled={o.disabled ?? false}
            onClick={() => {
              if (!o.disabled) props.onChange(o.key);
            }}
          >
            <span className="tavrix-choice-text">
              <span className="tavrix-choice-label">{o.label}</span>
              {o.sublabel !== undefined && <span className="tavrix-choice-sublabel">{o.sublabel}</span>}
            </span>
            <span className="tavrix-choice-mark" aria-hidden />
          </button>
        );
      })}
    </div>
  );
}

export interface SettingsSheetProps {
  isOpen: boolean;
  onClose: () => void;
  title: string;
  subtitle?: string;
  children?: ReactNode;
  cancelLabel?: string;
  confirmLabel?: string;
  onConfirm?: () => void;
  confirmDisabled?: boolean;
  confirmLoading?: boolean;
  confirmDestructive?: boolean;
  maxWidth?: number;
  id?: string;
}

/** Keeps the page behind a sheet from scrolling while the sheet is open. */
export function useScrollLock(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    const before = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      document.body.style.overflow = before;
    };
  }, [active]);
}

/** The dimmed, blurred layer every sheet and dialog of the settings sits on. */
export function SheetLayer(props: { onClose: () => void; children: ReactNode; id?: string }) {
  return (
    <ModalLayer className="tavrix-sheet-layer" layer={{ 'data-sheet': props.id }} backdrop={{ 'data-sheet-backdrop': true }} onBackdrop={props.onClose}>
      {props.children}
    </ModalLayer>
  );
}

/** A centred modal card with a cancel/confirm pair, or one close button. */
export function SettingsSheet(props: SettingsSheetProps) {
  useScrollLock(props.isOpen);
  if (!props.isOpen) return null;
  const twoButtons = props.confirmLabel !== undefined && props.onConfirm !== undefined;
  const confirmBlocked = (props.confirmDisabled ?? false) || (props.confirmLoading ?? false);
  return (
    <SheetLayer onClose={props.onClose} id={props.id}>
      <div className="tavrix-sheet-card" role="dialog" aria-modal="true" aria-label={props.title} style={{ maxWidth: props.maxWidth ?? 310 }}>
        <div className="tavrix-sheet-head">
          <div className="tavrix-sheet-title">{props.title}</div>
          {props.subtitle !== undefined && <div className="tavrix-sheet-subtitle">{props.subtitle}</div>}
        </div>
        <div className="tavrix-sheet-body">{props.children}</div>
        <div className="tavrix-sheet-buttons">
          {twoButtons ? (
            <>
              <button type="button" className="tavrix-sheet-button" data-sheet-cancel onClick={props.onClose}>
                {props.cancelLabel ?? translate('cancel')}
              </button>
              <button
                type="button"
                className="tavrix-sheet-button tavrix-sheet-confirm"
                data-sheet-confirm
                data-destructive={props.confirmDestructive ?? false}
                disabled={confirmBlocked}
                onClick={() => {
                  if (!confirmBlocked) props.onConfirm?.();
                }}
              >
                {props.confirmLoading ? translate('saving') : props.confirmLabel}
              </button>
            </>
          ) : (
            <button type="button" className="tavrix-sheet-button tavrix-sheet-close" data-sheet-close onClick={props.onClose}>
              {props.cancelLabel ?? translate('close')}
            </button>
          )}
        </div>
      </div>
    </SheetLayer>
  );
}

export interface TextFieldProps {
  value: string;
  onChange: (text: string) => void;
  placeholder?: string;
  error?: string;
  autoFocus?: boolean;
  disabled?: boolean;
  monospace?: boolean;
  onSubmit?: () => void;
  compact?: boolean;
  className?: string;
  id?: string;
}

/** A one-line text input; Enter submits, an error tints it and shows under it. */
export function TextField(props: TextFieldProps) {
  const classes = ['tavrix-text-field'];
  if (props.monospace) classes.push('tavrix-text-field-mono');
  if (props.compact) classes.push('tavrix-text-field-compact');
  if (props.className) classes.push(props.className);
  return (
    <div className="tavrix-text-field-wrap">
      <input
        type="text"
        className={classes.join(' ')}
        data-text-field={props.id}
        data-invalid={props.error !== undefined && props.error !== ''}
        aria-invalid={props.error !== undefined && props.error !== ''}
        value={props.value}
        placeholder={props.placeholder}
        autoFocus={props.autoFocus}
        disabled={props.disabled}
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => props.onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && props.onSubmit) {
            e.preventDefault();
            props.onSubmit();
          }
        }}
      />
      {props.error !== undefined && props.error !== '' && (
        <div className="tavrix-text-field-error" role="alert">
          {props.error}
        </div>
      )}
    </div>
  );
}

/** A grouped card of rows. */
export function SettingsCard(props: { children: ReactNode; id?: string }) {
  return (
    <div className="tavrix-grouped-card tavrix-settings-card" data-settings-card={props.id}>
      {props.children}
    </div>
  );
}

/** A coloured icon tile for a row. */
export function IconTile(props: { children: ReactNode; color?: string; background?: string }) {
  return (
    <span className="tavrix-icon-tile" style={{ color: props.color, background: props.background }}>
      {props.children}
    </span>
  );
}
