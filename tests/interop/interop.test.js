// Drives the built tessgate server with the MCP TypeScript SDK client over
// stdio, the way an assistant would start it, and checks what that client
// sees: the handshake, the tool listing, results, errors and shut-down.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const binDir = process.env.TESSGATE_BIN_DIR;
if (!binDir) throw new Error('TESSGATE_BIN_DIR must name the directory of the built programs');
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

// Starts the server under a fresh HOME with the built launcher first on its
// PATH, and connects a client to it. The client's initialize handshake runs
// inside connect().
async function startServer() {
  const home = mkdtempSync(join(tmpdir(), 'tessgate-interop-'));
  const transport = new StdioClientTransport({
    command: join(binDir, 'tessgate'),
    args: [],
    cwd: repoRoot,
    env: { HOME: home, PATH: `${binDir}:/usr/bin:/bin` },
    stderr: 'pipe',
    // The SDK drops a connection whose reply line passes 10 MiB by default;
    // a result at the server's 10 MiB output cap is longer than that.
    maxBufferSize: 64 * 1024 * 1024,
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  // The stdio transport has no use for the negotiated version, but the client
  // hands it to any transport that asks; this is the one place it surfaces.
  let negotiated;
  transport.setProtocolVersion = (version) => { negotiated = version; };

  const client = new Client({ name: 'tessgate-interop', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  // The child process is private to the transport; the shut-down test needs
  // its exit status, which no public call gives.
  const child = transport._process;
  assert.ok(child, 'the transport no longer keeps its child process where this test looks');
  const exited = new Promise((done) => {
    child.once('exit', (code, signal) => done({ code, signal }));
  });
  return {
    client,
    transport,
    exited,
    negotiated: () => negotiated,
    stderr: () => stderr,
    cleanup: () => rmSync(home, { recursive: true, force: true }),
  };
}

// Asserts that a call was refused with a JSON-RPC error of this code and
// message; the SDK puts both into the McpError it raises.
async function assertRpcError(promise, code, message) {
  await assert.rejects(promise, (err) => {
    assert.ok(err instanceof McpError, `expected McpError, got ${err}`);
    assert.equal(err.code, code);
    assert.equal(err.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

describe('tessgate through the MCP SDK client', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => {
    if (!server) return;
    await server.client.close();
    server.cleanup();
  });

  // Shows the server's own diagnostics next to a failed assertion.
  const withLog = (fn) => async () => {
    try {
      await fn();
    } catch (err) {
      err.message += `\n--- server stderr ---\n${server.stderr()}`;
      throw err;
    }
  };

  test('handshake', withLog(async () => {
    assert.equal(server.negotiated(), '2024-11-05');
    assert.deepEqual(server.client.getServerVersion(), { name: 'tessgate', version: '0.1.0' });
    assert.deepEqual(server.client.getServerCapabilities(), { tools: {} });
  }));

  test('tool listing', withLog(async () => {
    const listed = await server.client.listTools();
    assert.deepEqual(listed, {
      tools: [{
        name: 'execute_code',
        description: 'Execute bash code as a subprocess with timeout',
        inputSchema: {
          type: 'object',
          properties: {
            code: { type: 'string', description: 'Bash code to execute' },
            language: { type: 'string', description: 'Programming language (bash)', enum: ['bash'] },
            sandbox: { type: 'string', description: 'Sandbox config name (default: default)' },
            timeout: { type: 'integer', description: 'Timeout in seconds (default: 30)' },
          },
          required: ['code'],
        },
      }],
    });
  }));

  test('ping', withLog(async () => {
    assert.deepEqual(await server.client.ping(), {});
  }));

  test('execute_code returns the output as text', withLog(async () => {
    const result = await server.client.callTool({
      name: 'execute_code',
      arguments: { code: 'echo hello' },
    });
    assert.deepEqual(result, { content: [{ type: 'text', text: 'hello\n' }] });
  }));

  test('output bytes survive the encoding', withLog(async () => {
    // Characters the server escapes, a multi-byte character, control
    // characters and a byte that is not UTF-8 (which arrives replaced).
    const result = await server.client.callTool({
      name: 'execute_code',
      arguments: { code: "printf '<a>&\"\\\\ \\303\\251\\t\\033\\001\\342\\200\\250\\377\\n'" },
    });
    assert.deepEqual(result.content, [
      { type: 'text', text: '<a>&"\\ \u00e9\t\u001b\u0001\u2028\ufffd\n' },
    ]);
  }));

  test('output past the cap arrives cut, with the marker', withLog(async () => {
    const cap = 10 * 1024 * 1024;
    const result = await server.client.callTool({
      name: 'execute_code',
      arguments: { code: `head -c ${cap + 4096} /dev/zero | tr '\\0' a` },
    });
    assert.equal(result.content.length, 1);
    const { type, text } = result.content[0];
    assert.equal(type, 'text');
    assert.equal(text.length, cap + 27);
    assert.ok(/^a*$/.test(text.slice(0, cap)), 'the kept output is not what was printed');
    assert.equal(text.slice(cap), '\n[output truncated at 10MB]');
  }));

  test('refused snippet', withLog(async () => {
    await assertRpcError(
      server.client.callTool({ name: 'execute_code', arguments: { code: 'rm -rf /' } }),
      -32000, 'dangerous pattern detected');
  }));

  test('unknown tool', withLog(async () => {
    await assertRpcError(
      server.client.callTool({ name: 'Execute_Code', arguments: { code: 'true' } }),
      -32601, 'Tool not found');
  }));

  test('the connection stays usable after errors', withLog(async () => {
    const result = await server.client.callTool({
      name: 'execute_code',
      arguments: { code: 'echo "$((6 * 7))"', timeout: 10 },
    });
    assert.deepEqual(result.content, [{ type: 'text', text: '42\n' }]);
  }));
});

test('the server exits by itself when the client closes', async () => {
  const server = await startServer();
  try {
    await server.client.ping();
    const started = Date.now();
    await server.client.close();
    // The transport closes the server's standard input and only after two
    // seconds falls back to signals: a clean exit status shows the server
    // ended on end of input.
    const { code, signal } = await server.exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, server.stderr());
    assert.ok(Date.now() - started < 2000, 'the server outlived its input');
  } finally {
    server.cleanup();
  }
});
