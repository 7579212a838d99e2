import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { connectBridge, windowLabel } from './bridge';
import { read_subscription_list_at_start } from './data/subscriptions';
import { start_window_jobs } from './frame/page-entry';
import { PageRoot } from './frame/PageRoot';
import { read_settings_at_start } from './utils/settings-store';
import './style/tavrix.css';

// Drawn after the system colour scheme until the stored preference is known.
document.documentElement.dataset.theme = 'system';

async function enter(): Promise<void> {
  await connectBridge();
  // The settings the main window's first screen needs, in one call of the host, and its list of
  // subscriptions.
  if (windowLabel() === 'main') {
    read_settings_at_start();
    read_subscription_list_at_start();
  }
  start_window_jobs(windowLabel());
  const root = document.getElementById('root');
  if (root) createRoot(root).render(<StrictMode><PageRoot /></StrictMode>);
}

void enter().catch((err) => console.error('page start failed:', err));
