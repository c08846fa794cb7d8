import Root from './lib/app/Root.svelte';
import 'some-package';
