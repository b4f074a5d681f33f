export * from './store';
export * from './context';
