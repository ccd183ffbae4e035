// The page's entry: asks the back end for what the first view needs, then loads the interface
// (React and the views, nearly all of the page's script) and renders it. The requests are on
// their way while that script is read.
import { installEventFunction } from './bridge';
import { loadNotificationPermission } from './lib/notifications';
import { preloadSettings } from './state/settingsLoad';
import './styles.css';

installEventFunction();

const root = document.getElementById('root');
if (!root) throw new Error('Unable to find root element');

const demo = new URLSearchParams(window.location.search).get('demo') === '1';
document.body.dataset.appReady = demo ? 'true' : 'false';
if (demo) document.body.classList.add('demo');
else {
  preloadSettings();
  void loadNotificationPermission();
}

void import('./app').then(({ renderApp }) => renderApp(root, demo));
