// Types of corpus.mjs, for the page's tests.
export declare function pageModules(): string;
export declare function readmeText(bytes: number, modules?: string): string;
export declare function readmes(modules?: string): string[];
