import { render } from 'preact';
import { App } from './App';
import { browserLanguages, chooseLanguage, setLanguage, storedLanguage } from './i18n';
import { checkEngine } from './lib/engine';
import { applyTheme, storedTheme } from './lib/theme';
import './styles.css';

applyTheme(storedTheme());
// Ask whether the Engine answers while the app draws.
checkEngine();
// The app draws once the texts of its language are here (English comes with
// it; another language is one small chunk).
const draw = () => render(<App />, document.getElementById('app')!);
setLanguage(chooseLanguage(storedLanguage(), undefined, browserLanguages())).then(draw, draw);
