// Collects every back-end call the page's code makes (`invoke(name, args)` of src/bridge.ts): the
// command name and the argument keys, read with the TypeScript checker, so a name held in a
// constant (`PluginCommand.dialogOpen`) or returned by a helper with a literal type counts too.
// A call whose name the checker cannot pin down to literal texts is reported as unreadable.
import { readdirSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

export const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** The page's own source files (tests and test set-up left out). */
export function pageSources(dir = join(uiRoot, 'src')) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...pageSources(path));
    else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && entry.name !== 'test-setup.ts') out.push(path);
  }
  return out.sort();
}

function literalTexts(type) {
  const members = type.isUnion() ? type.types : [type];
  if (!members.every((t) => t.isStringLiteral())) return null;
  return members.map((t) => t.value);
}

// The keys an arguments type holds, each with whether it may be left out.
function keysOf(checker, type) {
  if (!type) return [];
  return checker.getPropertiesOfType(type).map((symbol) => ({
    key: symbol.getName(),
    optional: (symbol.getFlags() & ts.SymbolFlags.Optional) !== 0,
  }));
}

// For `invoke(request.cmd, request.args)` or `const { cmd, args } = request; invoke(cmd, args)`:
// the type of `request`, so that each kind of request keeps its own keys.
function requestType(checker, nameArg, argsArg) {
  const origin = (node, field) => {
    if (ts.isPropertyAccessExpression(node) && node.name.text === field) return node.expression;
    if (!ts.isIdentifier(node)) return null;
    const declaration = checker.getSymbolAtLocation(node)?.valueDeclaration;
    if (!declaration || !ts.isBindingElement(declaration)) return null;
    if ((declaration.propertyName ?? declaration.name).getText() !== field) return null;
    const variable = declaration.parent.parent;
    return ts.isVariableDeclaration(variable) ? variable.initializer ?? null : null;
  };
  const fromName = argsArg && origin(nameArg, 'cmd');
  const fromArgs = argsArg && origin(argsArg, 'args');
  if (!fromName || !fromArgs || fromName.getText() !== fromArgs.getText()) return null;
  return checker.getTypeAtLocation(fromName);
}

/**
 * Every call of the bridge's `invoke` in `files`: {name, keys: [{key, optional}], where} per
 * command it may name, and {unreadable: true, where} for a call whose name is not a literal text.
 */
export function collectPageCalls(files = pageSources(), options = {}) {
  const program = ts.createProgram(files, { strict: true, jsx: ts.JsxEmit.ReactJSX, noEmit: true, skipLibCheck: true, ...options });
  const checker = program.getTypeChecker();
  const calls = [];
  for (const file of program.getSourceFiles()) {
    if (!files.includes(file.fileName)) continue;
    const visit = (node) => {
      if (ts.isCallExpression(node) && isBridgeInvoke(checker, node.expression)) {
        const where = `${relative(uiRoot, file.fileName)}:${file.getLineAndCharacterOfPosition(node.getStart()).line + 1}`;
        const [nameArg, argsArg] = node.arguments;
        const names = nameArg ? literalTexts(checker.getTypeAtLocation(nameArg)) : null;
        const request = names && names.length > 1 ? requestType(checker, nameArg, argsArg) : null;
        if (!names) {
          calls.push({ unreadable: true, where, text: node.getText() });
        } else if (request) {
          for (const member of request.isUnion() ? request.types : [request]) {
            const cmd = checker.getTypeOfSymbolAtLocation(member.getProperty('cmd'), node);
            const args = member.getProperty('args') ? checker.getTypeOfSymbolAtLocation(member.getProperty('args'), node) : null;
            for (const name of literalTexts(cmd) ?? []) calls.push({ name, keys: keysOf(checker, args), where });
          }
        } else {
          const keys = argsArg ? keysOf(checker, checker.getTypeAtLocation(argsArg)) : [];
          for (const name of names) calls.push({ name, keys, where });
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(file);
  }
  return calls;
}

// `invoke(...)`, however it was imported (renamed, or through a namespace import).
function isBridgeInvoke(checker, callee) {
  const name = ts.isPropertyAccessExpression(callee) ? callee.name : callee;
  if (!ts.isIdentifier(name)) return false;
  let symbol = checker.getSymbolAtLocation(name);
  if (symbol && symbol.flags & ts.SymbolFlags.Alias) symbol = checker.getAliasedSymbol(symbol);
  const declaration = symbol?.declarations?.[0];
  return Boolean(symbol?.getName() === 'invoke' && declaration && /[\\/]bridge\.ts$/.test(declaration.getSourceFile().fileName));
}

/**
 * What is wrong with the page's calls against the table (`pageCommandTable()`): a name the back
 * end does not hold, a plug-in command it does not carry out, a key the command does not read,
 * a required key the call may leave out, a call whose name cannot be read.
 */
export function callProblems(calls, table) {
  const problems = [];
  for (const call of calls) {
    if (call.unreadable) {
      problems.push(`${call.where}: cannot tell which command ${call.text} calls (give it a literal name)`);
      continue;
    }
    if (call.name.startsWith('plugin:')) {
      const plugin = table.plugins[call.name];
      if (!plugin) problems.push(`${call.where}: ${call.name} is not granted to the page`);
      else if (!plugin.supported) problems.push(`${call.where}: ${call.name} is not carried out by the shell`);
      continue;
    }
    const command = Object.prototype.hasOwnProperty.call(table.commands, call.name) ? table.commands[call.name] : null;
    if (!command) {
      problems.push(`${call.where}: ${call.name} is not in the back end's command table`);
      continue;
    }
    const reads = new Map(command.params.map((p) => [p.key, p]));
    for (const { key, optional } of call.keys) {
      if (!reads.has(key)) problems.push(`${call.where}: ${call.name} reads no key ${key}`);
      else if (optional && reads.get(key).required) problems.push(`${call.where}: ${call.name} needs ${key}, which the call may leave out`);
    }
    const sent = new Set(call.keys.map((k) => k.key));
    for (const param of command.params) {
      if (param.required && !sent.has(param.key)) problems.push(`${call.where}: ${call.name} needs ${param.key}`);
    }
  }
  return problems;
}
