import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { connectBridge, windowLabel } from './bridge';
import { start_window_jobs } from './frame/page-entry';
import { PageRoot } from './frame/PageRoot';
import './style/tavrix.css';

// Drawn after the system colour scheme until the stored preference is known.
document.documentElement.dataset.theme = 'system';

async function enter(): Promise<void> {
  await connectBridge();
  start_window_jobs(windowLabel());
  const root = document.getElementById('root');
  if (root) createRoot(root).render(<StrictMode><PageRoot /></StrictMode>);
}

void enter().catch((err) => console.error('page start failed:', err));
