export function importProblems(srcDir: string): string[];
