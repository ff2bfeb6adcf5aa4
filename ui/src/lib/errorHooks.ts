// Placeholder until the page's error hooks land; the main module calls these.
export function installErrorHooks(): void {}

export function logFrontend(_level: string, _target: string, _message: string): void {}
