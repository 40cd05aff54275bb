import { render } from 'preact';
import { App } from './App';
import { checkEngine } from './lib/engine';
import { currentRoute } from './lib/router';
import { prefetchContainers } from './pages/Containers';
import { applyTheme, storedTheme } from './lib/theme';
import './styles.css';

applyTheme(storedTheme());
// Ask for the first data while the app draws.
checkEngine();
if (currentRoute().page === 'containers') prefetchContainers();
render(<App />, document.getElementById('app')!);
