// The back end's command table as the page's tests see it: read from the JSON that the build
// writes from the C++ table itself (tests/app/export_command_table.cpp), never copied by hand.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

/** Where the build writes the table: $MURLIN_COMMAND_TABLE, else the default build folder. */
export const commandTablePath = resolve(process.env.MURLIN_COMMAND_TABLE ?? join(here, '..', '..', 'build', 'command-table.json'));

/*
 * Commands the page calls that the back end's table does not hold yet, as
 * `name: { mode, params: [{ key, required }] }`. An entry is used only while the real table lacks
 * its name, so it drops out by itself once the back end has it (and the page's calls are then
 * checked against the real entry). Empty: every command the page calls is in the back end.
 */
export const NOT_IN_BACK_END_YET = {};

/** The exported table, as the build wrote it. */
export function readExportedTable() {
  if (!existsSync(commandTablePath)) {
    throw new Error(
      `No command table at ${commandTablePath}: build the project first (make build), ` +
        'or point MURLIN_COMMAND_TABLE at the file export_command_table writes.',
    );
  }
  return JSON.parse(readFileSync(commandTablePath, 'utf8'));
}

/** The table the page may call: the exported one, plus the names the back end does not hold yet. */
export function pageCommandTable(exported = readExportedTable()) {
  const commands = { ...exported.commands };
  for (const [name, entry] of Object.entries(NOT_IN_BACK_END_YET)) {
    if (!(name in commands)) {
      commands[name] = {
        ...entry,
        pending: true,
        params: entry.params.map((p) => ({
          ...p,
          missing: p.required ? `invalid args \`${p.key}\` for command \`${name}\`: command ${name} missing required key ${p.key}` : undefined,
          rejects: {},
        })),
      };
    }
  }
  return { ...exported, commands };
}

/*
 * The shell's answer to a call that it refuses, or null when the call reaches its command.
 * Self-contained (no outside names): it also runs inside the page as part of the fake bridge.
 * Plug-in names outside the grant answer "{name} not allowed", granted ones this desktop does not
 * carry out "{name} is not available" (src/platform/plugin_commands.cpp); application commands
 * are checked as the dispatcher does: the name exactly, then each key in order.
 */
export function shellRefusal(table, cmd, args) {
  if (cmd.startsWith('plugin:')) {
    const plugin = table.plugins[cmd];
    if (!plugin) return `${cmd} not allowed`;
    return plugin.supported ? null : `${cmd} is not available`;
  }
  const command = Object.prototype.hasOwnProperty.call(table.commands, cmd) ? table.commands[cmd] : null;
  if (!command) return table.notFound.replace('{name}', cmd);
  const isObject = args !== null && typeof args === 'object' && !Array.isArray(args);
  for (const param of command.params) {
    const present = isObject && Object.prototype.hasOwnProperty.call(args, param.key);
    const value = present ? args[param.key] : null;
    if (!present || (!param.required && value === null)) {
      if (param.required) return param.missing;
      continue;
    }
    let kind;
    if (value === null) kind = 'null';
    else if (Array.isArray(value)) kind = 'array';
    else if (typeof value === 'number') kind = Number.isInteger(value) ? 'integer' : 'float';
    else kind = typeof value;
    const text = param.rejects[kind];
    if (text === undefined) continue;
    const shown = kind === 'string' ? JSON.stringify(value) : String(value);
    return text.replace('{value}', shown);
  }
  return null;
}
