// The one table of the app. Lists (containers, images, networks, volumes,
// compose projects, ...) and the small tables inside cards are all drawn by
// it: rows of a grid with table roles rather than a <table>, so that the
// browser can skip laying out rows that are off screen (content-visibility),
// which keeps lists of hundreds of containers quick; on a phone each row
// becomes a card with labelled cells.
//
// Optional parts, each turned on by its prop:
// - sort: every column with a sort value is sortable from its head (and from
//   a select on a phone); the page keeps the choice in its address;
// - selection: a checkbox per row and one for all rows shown;
// - actions: a last column of buttons per row;
// - groups: rows under collapsible heads (containers by compose project);
// - keyboard: j/k move through the rows, Enter opens the row's first link,
//   x ticks its checkbox.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { sortRows, type SortSpec, type SortValue } from '../lib/listview';
import { ErrorPanel, Empty, Spinner } from './ui';
import { t } from '../i18n';

export interface Col<T> {
  /** The column's name in the address (?sort=key). */
  key: string;
  label: string;
  /** Its part of the grid template ("minmax(0, 2fr)", "120px"). */
  width: string;
  class?: string;
  cell: (row: T) => ComponentChildren;
  title?: (row: T) => string | undefined;
  /** The value rows are sorted by; without it the column is not sortable. */
  sort?: (row: T) => SortValue;
  /** Sort descending first (dates, sizes). */
  descFirst?: boolean;
}

export interface Selection {
  selected: Set<string>;
  onChange: (next: Set<string>) => void;
}

export interface Groups<T> {
  /** The group of a row; rows without one come after the groups. */
  of: (row: T) => string | undefined;
  /** The head of a group (its name, state and links), beside the collapse toggle. */
  head: (key: string, rows: T[]) => ComponentChildren;
  /** Collapsed groups, kept by the page. */
  collapsed: Set<string>;
  onToggle: (key: string) => void;
}

export function ListTable<T>({
  id,
  columns,
  rows,
  rowKey,
  rowLabel,
  rowAttrs,
  loading,
  error,
  retry,
  empty,
  sort,
  onSort,
  selection,
  actions,
  actionsWidth = '64px',
  groups,
  keyboard,
  plain,
}: {
  id?: string;
  columns: Col<T>[];
  /** undefined while loading. */
  rows: T[] | undefined;
  rowKey: (row: T) => string;
  /** The row's name for screen readers ("Select web"). */
  rowLabel?: (row: T) => string;
  rowAttrs?: (row: T) => Record<string, string | undefined>;
  loading?: string;
  error?: Error;
  retry?: () => void;
  /** Shown when loaded and without rows; nothing with null. */
  empty?: ComponentChildren | null;
  sort?: SortSpec;
  onSort?: (s: SortSpec) => void;
  selection?: Selection;
  actions?: (row: T) => ComponentChildren;
  actionsWidth?: string;
  groups?: Groups<T>;
  keyboard?: boolean;
  /** Inside a card: no frame of its own. */
  plain?: boolean;
}) {
  const sorted = useMemo(() => {
    if (!rows) return undefined;
    const col = sort && columns.find((c) => c.key === sort.key);
    return col?.sort ? sortRows(rows, col.sort, sort!.desc) : rows;
  }, [rows, sort?.key, sort?.desc, columns]);

  // Rows in their drawn order, with the group heads.
  const layout = useMemo(() => {
    if (!sorted) return undefined;
    if (!groups) return sorted.map((r) => ({ row: r }));
    const byGroup = new Map<string, T[]>();
    const loose: T[] = [];
    for (const r of sorted) {
      const g = groups.of(r);
      if (g === undefined) loose.push(r);
      else byGroup.set(g, [...(byGroup.get(g) ?? []), r]);
    }
    const out: ({ row: T } | { group: string; rows: T[] })[] = [];
    for (const [g, rs] of byGroup) {
      out.push({ group: g, rows: rs });
      if (!groups.collapsed.has(g)) for (const r of rs) out.push({ row: r });
    }
    for (const r of loose) out.push({ row: r });
    return out;
  }, [sorted, groups?.collapsed, groups && groups.of]);

  const shown = useMemo(() => (layout ?? []).filter((e): e is { row: T } => 'row' in e).map((e) => e.row), [layout]);
  const template = [selection && '40px', ...columns.map((c) => c.width), actions && actionsWidth].filter(Boolean).join(' ');
  const table = useRef<HTMLDivElement>(null);
  const [cursor, setCursor] = useState(-1);

  useEffect(() => {
    if (!keyboard) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
      const t = e.target as HTMLElement;
      if (t.closest('input, textarea, select, [contenteditable], dialog') || document.querySelector('dialog[open]')) return;
      const rowEls = [...(table.current?.querySelectorAll<HTMLElement>('.lt-row') ?? [])];
      if (rowEls.length === 0) return;
      const current = rowEls.indexOf(document.activeElement as HTMLElement);
      const move = (i: number) => {
        const n = Math.max(0, Math.min(rowEls.length - 1, i));
        rowEls[n].focus();
        rowEls[n].scrollIntoView({ block: 'nearest' });
        setCursor(n);
      };
      if (e.key === 'j') move(current < 0 ? Math.max(0, cursor + 1) : current + 1);
      else if (e.key === 'k') move(current < 0 ? Math.max(0, cursor - 1) : current - 1);
      else if (e.key === 'Enter' && current >= 0) rowEls[current].querySelector<HTMLAnchorElement>('a[href]')?.click();
      else if (e.key === 'x' && current >= 0) rowEls[current].querySelector<HTMLInputElement>('.cell-select input')?.click();
      else return;
      e.preventDefault();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [keyboard, cursor]);

  const toggleSort = (c: Col<T>) => {
    if (!onSort) return;
    onSort(sort?.key === c.key ? { key: c.key, desc: !sort.desc } : { key: c.key, desc: !!c.descFirst });
  };
  const sortable = columns.filter((c) => c.sort);

  const allKeys = shown.map(rowKey);
  const allSelected = !!selection && allKeys.length > 0 && allKeys.every((k) => selection.selected.has(k));
  const someSelected = !!selection && allKeys.some((k) => selection.selected.has(k));

  const renderRow = (r: T) => {
    const key = rowKey(r);
    const checked = selection?.selected.has(key) ?? false;
    return (
      <div role="row" class={`lt-row ${checked ? 'lt-selected' : ''}`} key={key} tabIndex={keyboard ? -1 : undefined} aria-selected={selection ? checked : undefined} {...(rowAttrs?.(r) ?? {})}>
        {selection && (
          <div role="cell" class="cell-select">
            <input
              type="checkbox"
              checked={checked}
              aria-label={t('table.select', { name: rowLabel?.(r) ?? key })}
              onChange={(e) => {
                const next = new Set(selection.selected);
                if ((e.target as HTMLInputElement).checked) next.add(key);
                else next.delete(key);
                selection.onChange(next);
              }}
            />
          </div>
        )}
        {columns.map((c) => (
          <div role="cell" key={c.key} data-label={c.label} class={c.class} title={c.title?.(r)}>
            {c.cell(r)}
          </div>
        ))}
        {actions && (
          <div role="cell" class="actions-col">
            {actions(r)}
          </div>
        )}
      </div>
    );
  };

  return (
    <>
      {error && <ErrorPanel error={error} retry={retry} />}
      {!layout && !error && <Spinner label={loading} />}
      {layout && shown.length === 0 && !groups?.collapsed.size && empty !== null && empty !== undefined && <Empty>{empty}</Empty>}
      {layout && layout.length > 0 && (
        <div class={plain ? 'table-plain' : 'table-wrap'}>
          {onSort && sortable.length > 0 && (
            <label class="lt-sort-phone inline-field">
              <span>{t('table.sortBy')}</span>
              <select
                aria-label={t('table.sortBy')}
                value={sort ? `${sort.desc ? '-' : ''}${sort.key}` : ''}
                onChange={(e) => {
                  const v = (e.target as HTMLSelectElement).value;
                  onSort({ key: v.replace(/^-/, ''), desc: v.startsWith('-') });
                }}
              >
                {!sort && <option value="">{t('table.usualOrder')}</option>}
                {sortable.flatMap((c) => [
                  <option key={c.key} value={c.key}>
                    {c.label} ↑
                  </option>,
                  <option key={`-${c.key}`} value={`-${c.key}`}>
                    {c.label} ↓
                  </option>,
                ])}
              </select>
            </label>
          )}
          <div class="lt" role="table" id={id} ref={table} style={{ '--cols': template }} aria-rowcount={shown.length + 1}>
            <div class="lt-head" role="row">
              {selection && (
                <div role="columnheader" class="cell-select">
                  <input
                    type="checkbox"
                    checked={allSelected}
                    indeterminate={someSelected && !allSelected}
                    aria-label={t('table.selectAll')}
                    onChange={() => selection.onChange(allSelected ? new Set() : new Set(allKeys))}
                  />
                </div>
              )}
              {columns.map((c) => {
                const active = sort?.key === c.key;
                return (
                  <div
                    role="columnheader"
                    class={c.class}
                    key={c.key}
                    aria-sort={active ? (sort!.desc ? 'descending' : 'ascending') : onSort && c.sort ? 'none' : undefined}
                  >
                    {onSort && c.sort ? (
                      <button type="button" class={`lt-sort ${active ? 'active' : ''}`} onClick={() => toggleSort(c)} title={t('table.sortByColumn', { column: c.label })}>
                        {c.label}
                        <span class="lt-sort-mark" aria-hidden="true">
                          {active ? (sort!.desc ? '▼' : '▲') : '↕'}
                        </span>
                      </button>
                    ) : (
                      c.label
                    )}
                  </div>
                );
              })}
              {actions && (
                <div role="columnheader" class="actions-col">
                  <span class="sr-only">{t('table.actions')}</span>
                </div>
              )}
            </div>
            {layout.map((e) =>
              'row' in e ? (
                renderRow(e.row)
              ) : (
                <div role="row" class="lt-group" key={`group:${e.group}`} data-group={e.group}>
                  <div role="cell" class="lt-group-cell">
                    <button
                      type="button"
                      class="lt-group-toggle"
                      aria-expanded={!groups!.collapsed.has(e.group)}
                      aria-label={t(groups!.collapsed.has(e.group) ? 'table.showGroup' : 'table.hideGroup', { count: e.rows.length, group: e.group })}
                      onClick={() => groups!.onToggle(e.group)}
                    >
                      <span class="lt-group-caret" aria-hidden="true">
                        {groups!.collapsed.has(e.group) ? '▸' : '▾'}
                      </span>
                    </button>
                    {groups!.head(e.group, e.rows)}
                  </div>
                </div>
              ),
            )}
          </div>
        </div>
      )}
    </>
  );
}
