import type { ReactNode } from 'react';
import { translate, type MessageKey } from '../utils/i18n';

/** The frame of a screen: its title in a scroll page. */
export function ScreenPage(props: { title: MessageKey; children?: ReactNode }) {
  return (
    <div className="tavrix-scrollpage" data-screen-page={props.title}>
      <div className="tavrix-page-inner">
        <h1 className="tavrix-screen-title">{translate(props.title)}</h1>
        {props.children}
      </div>
    </div>
  );
}
