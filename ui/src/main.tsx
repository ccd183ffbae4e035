import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { DemoView } from './components/DemoView';
import { ErrorBoundary } from './components/ErrorBoundary';
import { MainView } from './components/MainView';
import { installEventFunction } from './bridge';
import { loadNotificationPermission } from './lib/notifications';
import './styles.css';

installEventFunction();

const root = document.getElementById('root');
if (!root) throw new Error('Unable to find root element');

const demo = new URLSearchParams(window.location.search).get('demo') === '1';
document.body.dataset.appReady = demo ? 'true' : 'false';
if (demo) document.body.classList.add('demo');
else void loadNotificationPermission();

createRoot(root).render(
  <StrictMode>
    <ErrorBoundary>{demo ? <DemoView /> : <MainView />}</ErrorBoundary>
  </StrictMode>,
);
