import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installEventFunction } from './lib/bridge';

installEventFunction();
const root = document.getElementById('root');
if (!root) throw new Error('Unable to find root element');
document.body.dataset.appReady = 'true';
createRoot(root).render(
  <StrictMode>
    <main>Murlin</main>
  </StrictMode>,
);
