// A client of the server's memory tools over MCP, as the host's `mcp_call` speaks it: initialise a
// session, then one tools/call; each text item of the answer parsed as JSON where it is JSON.
export async function mcpCall(serverUrl, token, tool, args) {
  const headers = { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
  const post = (body, extra = {}) => fetch(serverUrl + '/mcp', { method: 'POST', headers: { ...headers, ...extra }, body: JSON.stringify(body) });
  const init = await post({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'kest-ui-test', version: '0' } } });
  if (!init.ok) throw `mcp init ${init.status}: ${await init.text()}`;
  const session = init.headers.get('mcp-session-id');
  if (!session) throw 'mcp: сервер не вернул session id';
  await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, { 'Mcp-Session-Id': session });
  const r = await post({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: tool, arguments: args } }, { 'Mcp-Session-Id': session });
  const text = await r.text();
  if (!r.ok) throw `mcp ${r.status}: ${text.slice(0, 300)}`;
  // A JSON body, or an event stream whose last data line holds the answer.
  const data = text.trimStart().startsWith('{') ? text : text.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5)).at(-1);
  const rpc = JSON.parse(data);
  if (rpc.error) throw 'mcp error: ' + JSON.stringify(rpc.error);
  return (rpc.result?.content ?? []).map((item) => {
    if (typeof item?.text !== 'string') return item;
    try {
      return JSON.parse(item.text);
    } catch {
      return { text: item.text };
    }
  });
}
