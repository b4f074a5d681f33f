import { describe, expect, it } from 'vitest';
import { ContourError } from '../../src/daemon/client';
import { describeFailure, FAILURE_TEXT, failureKind } from '../../src/rules/failure';
import { errorText } from '../../src/rules/memory';

describe('failure kinds', () => {
  it.each([
    // as the host and the daemon said them
    ['error: enroll failed: invalid or expired pairing code', 'invalid-code'],
    ["projects: GET http://127.0.0.1:8470/v0/projects: Failed to connect to 127.0.0.1 port 8470: Couldn't connect to server", 'unreachable'],
    ['projects 401: {"error":"Unauthorized","message":"unauthorized"}', 'unauthorized'],
    ['device is revoked; enrol it under a new device_id', 'unauthorized'],
    ['409 conflict: device_id already enrolled', 'conflict'],
    ['operation timed out after 5000 ms', 'timeout'],
    ['502 upstream: devices: server unreachable', 'unreachable'],
    ['disk full', 'internal'],
    ['', 'internal'],
  ])('%j is %s', (text, kind) => {
    expect(failureKind(text)).toBe(kind);
  });

  it.each([
    [new ContourError(401, { error: { code: 'unauthorized', message: 'bad token' } }), 'unauthorized'],
    [new ContourError(403, { error: { code: 'upstream', message: 'invalid or expired pairing code' } }), 'invalid-code'],
    [new ContourError(409, { error: { code: 'conflict', message: 'busy' } }), 'conflict'],
    [new ContourError(500, { error: { code: 'internal', message: 'boom' } }), 'internal'],
  ])('a daemon answer %s is read by its status too', (e, kind) => {
    expect(failureKind(e)).toBe(kind);
    // the text a screen keeps carries the status, so its kind survives being stored
    expect(failureKind(errorText(e))).toBe(kind);
  });

  it('shows Russian text and keeps the words as the detail', () => {
    const f = describeFailure('projects 401: {"error":"Unauthorized"}');
    expect(f.text).toBe(FAILURE_TEXT.unauthorized);
    expect(f.detail).toBe('projects 401: {"error":"Unauthorized"}');
    const own = 'Память не подключена — переподключите вход в настройках.';
    expect(describeFailure(own).text).toBe(own);
    for (const text of Object.values(FAILURE_TEXT)) expect(text.replace(/Kest/g, '')).not.toMatch(/[A-Za-z]{3,}/);
  });
});
