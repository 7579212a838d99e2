import { ChevronRight, CircleHelp, Pencil, Plus, RotateCw, Trash2, X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type CSSProperties, type ReactNode } from 'react';
import { toast } from '../frame/toast';
import { DialogLayer } from '../frame/window-layer';
import {
  compatible_kinds,
  filter_rule_rows,
  flatten_custom_rules,
  RULE_ACTIONS,
  RULE_KINDS,
  type RuleAction,
  type RuleKind,
  type RuleRow,
} from '../rules/custom-rules';
import { RuleEditor } from '../rules/rule-editor';
import { translate } from '../utils/i18n';

/** Above this many rules the list gets a filter field. */
const FILTER_THRESHOLD = 12;
const FRESH_FADE_MS = 1200;
const MONO = '"SF Mono", ui-monospace, "Menlo", monospace';

const ACTION_LOOK: Record<RuleAction, { color: string; tint: string }> = {
  reject: { color: 'var(--tavrix-red)', tint: 'rgba(255, 59, 48, 0.12)' },
  direct: { color: 'var(--tavrix-green)', tint: 'rgba(52, 199, 89, 0.12)' },
  proxy: { color: 'var(--tavrix-blue)', tint: 'rgba(0, 122, 255, 0.12)' },
};

const KIND_LOOK: Record<RuleKind, { glyph: string; short: string; example: string }> = {
  domain: { glyph: '=', short: 'DOM', example: 'example.com' },
  domain_suffix: { glyph: '*.', short: 'SFX', example: '.example.com' },
  ip_cidr: { glyph: '/', short: 'CIDR', example: '192.168.1.0/24' },
};

const chipBase: CSSProperties = {
  display: 'inline-flex',
  alignItems: 'center',
  flexShrink: 0,
  padding: '1px 6px',
  borderRadius: 5,
  fontSize: 11,
  fontWeight: 600,
  lineHeight: '16px',
  whiteSpace: 'nowrap',
};

function ActionChip({ action }: { action: RuleAction }) {
  const look = ACTION_LOOK[action];
  return (
    <span data-action-chip={action} style={{ ...chipBase, color: look.color, background: look.tint }}>
      {translate(`action_${action}`)}
    </span>
  );
}

function KindChip({ kind }: { kind: RuleKind }) {
  const look = KIND_LOOK[kind];
  return (
    <span style={{ ...chipBase, fontFamily: MONO, fontWeight: 500, background: 'var(--tavrix-fill)', color: 'var(--tavrix-label-secondary)' }}>
      {look.glyph} {look.short}
    </span>
  );
}

const iconButton: CSSProperties = {
  display: 'inline-flex',
  alignItems: 'center',
  justifyContent: 'center',
  width: 28,
  height: 28,
  padding: 0,
  border: 0,
  borderRadius: 6,
  background: 'transparent',
  color: 'var(--tavrix-label-secondary)',
  cursor: 'pointer',
  flexShrink: 0,
};

/** A listed rule. A row of the freshly changed action and kind that mounts now starts tinted. */
function RuleRowView(props: { row: RuleRow; fresh: boolean; onEdit: () => void; onDelete: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [flash] = useState(props.fresh);
  const { row } = props;
  useEffect(() => {
    const el = ref.current;
    if (!flash || !el || typeof el.animate !== 'function') return;
    el.animate([{ background: ACTION_LOOK[row.action].tint }, { background: 'transparent' }], {
      duration: FRESH_FADE_MS,
      easing: 'ease-out',
    });
  }, [flash, row.action]);
  return (
    <div ref={ref} className="tavrix-row" data-rule-row={`${row.action} ${row.kind} ${row.value}`} style={{ gap: 8 }}>
      <ActionChip action={row.action} />
      <KindChip kind={row.kind} />
      <span
        title={row.value}
        style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', fontFamily: MONO, fontSize: 13 }}
      >
        {row.value}
      </span>
      <button type="button" aria-label={translate('edit')} style={iconButton} onClick={props.onEdit}>
        <Pencil size={15} />
      </button>
      <button type="button" aria-label={translate('delete')} style={iconButton} onClick={props.onDelete}>
        <Trash2 size={15} />
      </button>
    </div>
  );
}

function Segments<T extends string>(props: { items: readonly T[]; value: T; label: (v: T) => string; color?: (v: T) => string; onChange: (v: T) => void }) {
  return (
    <div className="tavrix-segctl" role="radiogroup" style={{ display: 'flex' }}>
      {props.items.map((item) => (
        <button
          key={item}
          type="button"
          role="radio"
          aria-checked={item === props.value}
          className="tavrix-segctl-item"
          data-active={item === props.value}
          style={{ flex: 1, color: item === props.value && props.color ? props.color(item) : undefined }}
          onClick={() => props.onChange(item)}
        >
          {props.label(item)}
        </button>
      ))}
    </div>
  );
}

const sheetLabel: CSSProperties = { fontSize: 12, fontWeight: 600, color: 'var(--tavrix-label-secondary)', margin: '12px 0 6px' };

function Layer(props: { onClose: () => void; placement: 'bottom' | 'center'; title: string; children: ReactNode; footer?: ReactNode }) {
  // At the bottom: a sheet across the window's width, in place of the centred card.
  const card: CSSProperties =
    props.placement === 'bottom'
      ? { left: 0, right: 0, top: 'auto', bottom: 0, transform: 'none', borderRadius: '14px 14px 0 0', padding: '14px 16px 20px' }
      : { padding: '14px 16px 0' };
  return (
    <DialogLayer label={props.title} onClose={props.onClose} card={card}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <h2 style={{ margin: 0, fontSize: 16, fontWeight: 600 }}>{props.title}</h2>
        <button type="button" aria-label={translate('close')} style={iconButton} onClick={props.onClose}>
          <X size={16} />
        </button>
      </div>
      {props.children}
      {props.footer}
    </DialogLayer>
  );
}

interface SheetProps {
  mode: 'add' | 'edit';
  action: RuleAction;
  kind: RuleKind;
  kinds: readonly RuleKind[];
  text: string;
  setAction: (a: RuleAction) => void;
  setKind: (k: RuleKind) => void;
  setText: (t: string) => void;
  onSubmit: () => void;
  onClose: () => void;
}

function RuleSheet(p: SheetProps) {
  const look = ACTION_LOOK[p.action];
  const blank = p.text.trim() === '';
  const kindLook = KIND_LOOK[p.kind];
  return (
    <Layer placement="bottom" title={translate(p.mode === 'add' ? 'add_rule' : 'edit_rule')} onClose={p.onClose}>
      <div style={sheetLabel}>{translate('rule_action')}</div>
      <Segments items={RULE_ACTIONS} value={p.action} label={(a) => translate(`action_${a}`)} color={(a) => ACTION_LOOK[a].color} onChange={p.setAction} />
      <div style={sheetLabel}>{translate('rule_match')}</div>
      {p.kinds.length > 1 ? (
        <Segments items={p.kinds} value={p.kind} label={(k) => translate(`kind_${k}`)} onChange={p.setKind} />
      ) : (
        <div style={{ display: 'flex', alignItems: 'center', gap: 6, fontSize: 13 }}>
          <KindChip kind={p.kind} />
          <span>·</span>
          <span>{translate(`kind_${p.kind}`)}</span>
        </div>
      )}
      <div style={{ display: 'flex', gap: 8, marginTop: 14 }}>
        <input
          autoFocus
          type="text"
          value={p.text}
          placeholder={kindLook.example}
          spellCheck={false}
          onChange={(e) => p.setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') p.onSubmit();
          }}
          style={{
            flex: 1,
            minWidth: 0,
            height: 34,
            padding: '0 10px',
            border: '0.5px solid var(--tavrix-separator)',
            borderRadius: 8,
            background: 'var(--tavrix-fill)',
            color: 'var(--tavrix-label)',
            fontFamily: MONO,
            fontSize: 13,
          }}
        />
        <button
          type="button"
          aria-label={translate(p.mode === 'add' ? 'add' : 'save')}
          disabled={blank}
          onClick={p.onSubmit}
          style={{
            minWidth: 34,
            height: 34,
            padding: p.mode === 'add' ? 0 : '0 14px',
            border: 0,
            borderRadius: 8,
            background: look.color,
            color: '#fff',
            fontWeight: 600,
            opacity: blank ? 0.4 : 1,
            cursor: blank ? 'default' : 'pointer',
          }}
        >
          {p.mode === 'add' ? <Plus size={18} /> : translate('save')}
        </button>
      </div>
      <div data-preview style={{ marginTop: 10, fontSize: 12, color: look.color }}>
        {translate(`action_${p.action}`)}: {translate(`preview_${p.kind}`, { v: blank ? kindLook.example : p.text.trim() })}
      </div>
      <div style={{ marginTop: 6, fontSize: 12, color: 'var(--tavrix-label-tertiary)' }}>{translate('rule_priority_hint')}</div>
    </Layer>
  );
}

function RuleInfoDialog({ onClose }: { onClose: () => void }) {
  const caption: CSSProperties = { ...sheetLabel, textTransform: 'uppercase' };
  const line: CSSProperties = { display: 'flex', alignItems: 'center', gap: 8, fontSize: 13, margin: '4px 0' };
  return (
    <Layer
      placement="center"
      title={translate('rule_info_title')}
      onClose={onClose}
      footer={
        <div style={{ borderTop: '0.5px solid var(--tavrix-separator)', marginTop: 14 }}>
          <button
            type="button"
            onClick={onClose}
            style={{ width: '100%', height: 44, border: 0, background: 'transparent', color: 'var(--tavrix-blue)', fontSize: 15, fontWeight: 600, cursor: 'pointer' }}
          >
            {translate('close')}
          </button>
        </div>
      }
    >
      <div style={caption}>{translate('rule_section_action')}</div>
      {RULE_ACTIONS.map((a) => (
        <div key={a} style={line}>
          <ActionChip action={a} />
          <span>{translate(`${a}_rules_info`)}</span>
        </div>
      ))}
      <div style={caption}>{translate('rule_section_match')}</div>
      {RULE_KINDS.map((k) => (
        <div key={k} style={line}>
          <KindChip kind={k} />
          <span>{translate(`kind_${k}`)}</span>
          <span>·</span>
          <span style={{ fontFamily: MONO, color: 'var(--tavrix-label-secondary)' }}>{KIND_LOOK[k].example}</span>
        </div>
      ))}
      <div style={caption}>{translate('rule_section_priority')}</div>
      <div style={line}>
        {RULE_ACTIONS.map((a, i) => (
          <span key={a} style={{ display: 'inline-flex', alignItems: 'center', gap: 4 }}>
            {i > 0 && <ChevronRight size={12} />}
            <ActionChip action={a} />
          </span>
        ))}
      </div>
      <div style={{ fontSize: 12, color: 'var(--tavrix-label-tertiary)' }}>{translate('rule_priority_hint')}</div>
      <div style={{ ...line, fontSize: 12, color: 'var(--tavrix-label-secondary)', marginTop: 12 }}>
        <RotateCw size={12} />
        <span>{translate('rules_effective_info')}</span>
      </div>
    </Layer>
  );
}

interface AddSheet {
  open: boolean;
  action: RuleAction;
  kind: RuleKind;
  text: string;
}

interface EditSheet {
  row: RuleRow;
  action: RuleAction;
  kind: RuleKind;
  value: string;
}

/** The custom routing rules: a list of every rule with add, edit and delete, and a help dialog. */
export default function RouterSettingsScreen() {
  const editor = useMemo(
    () =>
      new RuleEditor((kind, key, values) => {
        toast[kind](translate(key, values));
      }),
    [],
  );
  const state = useSyncExternalStore(
    (fn) => editor.subscribe(fn),
    () => editor.state,
  );
  const [filter, setFilter] = useState('');
  const [add, setAdd] = useState<AddSheet>({ open: false, action: 'direct', kind: 'domain', text: '' });
  const [edit, setEdit] = useState<EditSheet | undefined>();
  const [help, setHelp] = useState(false);

  useEffect(() => {
    void editor.load();
  }, [editor]);

  const rows = useMemo(() => flatten_custom_rules(state.sets), [state.sets]);
  const shown = filter_rule_rows(rows, filter);
  const fresh = state.fresh;

  const openAdd = () => {
    setEdit(undefined);
    setAdd((a) => ({ ...a, open: true }));
  };
  const submitAdd = async () => {
    const { action, kind, text } = add;
    if (await editor.add(action, kind, text)) setAdd((a) => ({ ...a, text: '' }));
  };
  const openEdit = (row: RuleRow) => {
    setAdd((a) => ({ ...a, open: false }));
    setEdit({ row, action: row.action, kind: row.kind, value: row.value });
  };
  const submitEdit = async () => {
    if (!edit) return;
    if (await editor.edit(edit.row, edit.action, edit.kind, edit.value)) setEdit(undefined);
  };

  return (
    <div className="tavrix-scrollpage" data-screen-page="router_settings">
      <div className="tavrix-page-inner">
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', margin: '4px 4px 8px' }}>
          <span data-rules-count style={{ fontSize: 12, fontWeight: 600, color: 'var(--tavrix-label-secondary)' }}>
            {translate('rules_count_label').toUpperCase()} · {rows.length}
          </span>
          <button type="button" aria-label={translate('rule_info_title')} style={iconButton} onClick={() => setHelp(true)}>
            <CircleHelp size={16} />
          </button>
        </div>

        {rows.length > FILTER_THRESHOLD && (
          <input
            type="search"
            value={filter}
            placeholder={translate('filter_placeholder')}
            onChange={(e) => setFilter(e.target.value)}
            style={{
              width: '100%',
              boxSizing: 'border-box',
              height: 28,
              marginBottom: 8,
              padding: '0 10px',
              border: 0,
              borderRadius: 8,
              background: 'var(--tavrix-fill)',
              color: 'var(--tavrix-label)',
              fontFamily: MONO,
              fontSize: 12,
            }}
          />
        )}

        <div className="tavrix-grouped-card">
          {state.locked.map((action) => (
            <div key={`locked-${action}`} className="tavrix-row" data-locked={action} style={{ gap: 8, color: 'var(--tavrix-red)', fontSize: 13 }}>
              <ActionChip action={action} />
              <span>{translate('load_rules_failed')}</span>
            </div>
          ))}
          {shown.map((row) => (
            <RuleRowView
              key={`${row.action}\u0000${row.kind}\u0000${row.value}`}
              row={row}
              fresh={fresh !== undefined && fresh.action === row.action && fresh.kind === row.kind}
              onEdit={() => openEdit(row)}
              onDelete={() => void editor.remove(row)}
            />
          ))}
          {filter.trim() !== '' && shown.length === 0 && (
            <div style={{ padding: '12px 16px', textAlign: 'center', fontSize: 13, color: 'var(--tavrix-label-secondary)' }}>
              {translate('no_matching_rules')}
            </div>
          )}
          <button type="button" className="tavrix-row" data-add-rule onClick={openAdd} style={{ gap: 10, color: 'var(--tavrix-blue)' }}>
            <span
              style={{ display: 'inline-flex', alignItems: 'center', justifyContent: 'center', width: 22, height: 22, borderRadius: 6, background: ACTION_LOOK.proxy.tint }}
            >
              <Plus size={14} />
            </span>
            <span>{translate('add_rule')}</span>
          </button>
        </div>

        <p style={{ margin: '8px 4px', fontSize: 12, color: 'var(--tavrix-label-secondary)' }}>{translate('rules_effective_info')}</p>
      </div>

      {add.open && (
        <RuleSheet
          mode="add"
          action={add.action}
          kind={add.kind}
          kinds={RULE_KINDS}
          text={add.text}
          setAction={(action) => setAdd((a) => ({ ...a, action }))}
          setKind={(kind) => setAdd((a) => ({ ...a, kind }))}
          setText={(text) => setAdd((a) => ({ ...a, text }))}
          onSubmit={() => void submitAdd()}
          onClose={() => setAdd((a) => ({ ...a, open: false }))}
        />
      )}
      {edit && (
        <RuleSheet
          mode="edit"
          action={edit.action}
          kind={edit.kind}
          kinds={compatible_kinds(edit.row.kind)}
          text={edit.value}
          setAction={(action) => setEdit((e) => e && { ...e, action })}
          setKind={(kind) => setEdit((e) => e && { ...e, kind })}
          setText={(value) => setEdit((e) => e && { ...e, value })}
          onSubmit={() => void submitEdit()}
          onClose={() => setEdit(undefined)}
        />
      )}
      {help && <RuleInfoDialog onClose={() => setHelp(false)} />}
    </div>
  );
}
