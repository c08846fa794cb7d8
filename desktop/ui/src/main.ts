import { mount } from 'svelte';
import './app.css';
import AppRoot from './lib/app/AppRoot.svelte';

performance.mark('brelvo:modules-evaluated');
const target = document.getElementById('app');
if (!target) throw new Error('the page has no #app element');

export default mount(AppRoot, { target });
