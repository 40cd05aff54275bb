import { render } from 'preact';
import { App } from './App';
import { checkEngine } from './lib/engine';
import { applyTheme, storedTheme } from './lib/theme';
import './styles.css';

applyTheme(storedTheme());
// Ask whether the Engine answers while the app draws.
checkEngine();
render(<App />, document.getElementById('app')!);
