export * from './self';
