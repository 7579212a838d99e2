/**
 * For tests that hand built configurations to a native program of the build (the engine's check,
 * the TUN service's check): finds the program (an environment variable, else build/bin beside
 * this folder), gives a scratch folder for the files, and runs it. Used by tests only.
 */
import { afterAll } from 'vitest';

interface NodeApis {
  spawnSync(
    cmd: string,
    args: string[],
    opts: { encoding: 'utf8'; timeout: number },
  ): { status: number | null; stdout: string; stderr: string; error?: Error };
  existsSync(p: string): boolean;
  mkdtempSync(prefix: string): string;
  writeFileSync(p: string, data: string): void;
  rmSync(p: string, opts: { recursive: boolean; force: boolean }): void;
  tmpdir(): string;
  resolve(...p: string[]): string;
}

// The page's type settings know no Node modules; the tests run in Node all the same.
const proc = (globalThis as unknown as { process: { env: Record<string, string | undefined>; cwd(): string; getBuiltinModule(n: string): unknown } }).process;
const node = {
  ...(proc.getBuiltinModule('node:child_process') as object),
  ...(proc.getBuiltinModule('node:fs') as object),
  ...(proc.getBuiltinModule('node:os') as object),
  ...(proc.getBuiltinModule('node:path') as object),
} as NodeApis;

export interface NativeTool {
  present: boolean;
  // Writes `data` into the scratch folder under `name` and answers its path.
  write(name: string, data: string): string;
  run(args: string[]): { status: number | null; stdout: string; stderr: string };
}

// `envVar` names an override; `buildName` the program in build/bin. The scratch folder goes when
// the test file ends.
export function nativeTool(envVar: string, buildName: string): NativeTool {
  const program = proc.env[envVar] || node.resolve(proc.cwd(), `../build/bin/${buildName}`);
  const present = node.existsSync(program);
  const dir = present ? node.mkdtempSync(node.resolve(node.tmpdir(), `tavrix-${buildName}-`)) : '';
  afterAll(() => {
    if (dir) node.rmSync(dir, { recursive: true, force: true });
  });
  return {
    present,
    write(name, data) {
      const file = node.resolve(dir, name);
      node.writeFileSync(file, data);
      return file;
    },
    run(args) {
      const run = node.spawnSync(program, args, { encoding: 'utf8', timeout: 20_000 });
      if (run.error) throw run.error;
      return run;
    },
  };
}
