// The memory (context) feature: its screen, and what the overview shows of the memory.
export { default as ContextScreen } from './ContextScreen';
export { FactCard } from './FactCard';
export { memoryApi } from './api';
export { figures, MEMORY_FAILURES, type Fact } from './rules/memory';
