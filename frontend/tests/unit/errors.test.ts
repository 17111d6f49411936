// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { classifyError, describeError, errorMessageOf, mcpGatewayErrorText } from '../../src/shared/errors';
import { normalizeUiLanguage, pickText, pickText3 } from '../../src/shared/language';

const NETWORK = 'Network issue. Check your connection and try again.';
const BUSY = 'The service is busy. Halvet will retry shortly.';
const AUTH = 'Your sign-in state or API key is invalid. Sign in again or check settings.';
const GENERIC = 'Something went wrong. Try again later; details were written to the logs.';
const GATEWAY_GENERIC = 'The MCP gateway returned an error. Try again later; if it keeps failing, ask an admin for help.';
const NO_KEY = 'No API key was sent. Sign in to Lumetra or add a valid Lumetra API key in the MCP configuration.';

describe('describeError', () => {
  it.each([
    // The order of the tests decides: a time-out beats the 401 in the same text.
    { error: 'request timed out (status 401)', text: NETWORK },
    { error: 'OAuth refresh request failed: connection refused', text: NETWORK },
    { error: 'provider answered with status 503', text: BUSY },
    { error: new Error('HTTP 408 from upstream'), text: BUSY },
    { error: 'insufficient_quota for this key', text: BUSY },
    { error: 'OAuth refresh failed with HTTP 401', text: AUTH },
    { error: 'The API key is forbidden', text: AUTH },
    // A bare 404 is no category and, not technical, is shown as it is.
    { error: 'Request failed: 404', text: 'Request failed: 404' },
    { error: 'Session folder is locked by another window', text: 'Session folder is locked by another window' },
    // Technical texts never reach the user.
    { error: 'failed to parse the answer: [json.exception.parse_error.101] unexpected end', text: GENERIC },
    { error: 'could not create a libcurl handle', text: GENERIC },
    { error: 'GET https://x.example/y answered 404', text: GENERIC },
    { error: '', text: GENERIC },
    { error: undefined, text: GENERIC },
    // The not-available answer is shown unchanged.
    { error: 'COMMAND_NOT_AVAILABLE: refresh_oauth_token is not available yet', text: 'COMMAND_NOT_AVAILABLE: refresh_oauth_token is not available yet' },
    { error: 'Command sidebar_list_mcp_servers not found', text: 'Command sidebar_list_mcp_servers not found' },
    { error: 'MODEL_PROVIDER_ERROR:  quota of model x reached (429) ', text: 'quota of model x reached (429)' },
    // Nothing behind the marker: the classification goes on.
    { error: 'MODEL_PROVIDER_ERROR:', text: 'MODEL_PROVIDER_ERROR:' },
    { error: 'x EMPTY_MODEL_RESPONSE_ROOT_CAUSE: the reply was filtered', text: 'the reply was filtered' },
    { error: 'The model returned an empty response without any tool calls', text: 'The model service returned no content. Try again; if it keeps happening, check the model settings or gateway logs.' },
    { error: 'Embedding dimension changed', text: 'Long-term memory needs to be rebuilt. Click Rebuild.' },
    { error: 'Model not found: foo', text: 'Model configuration issue. Check your model settings.' },
  ])('$error -> $text', ({ error, text }) => {
    expect(describeError(error, 'en')).toBe(text);
  });

  it('uses the caller fallback only for unknown texts it cannot show', () => {
    expect(describeError('libcurl: bad', 'en', 'An error occurred. Please try again.')).toBe('An error occurred. Please try again.');
    expect(describeError('plain words', 'en', 'fallback')).toBe('plain words');
    expect(describeError('timeout', 'zh')).toBe('网络异常，请检查网络连接后重试。');
  });

  it('prefers the gateway line over every other rule', () => {
    expect(describeError('MCP_TRUSTED_GATEWAY_ERROR {"error_code": 67200008} timeout 401', 'en')).toBe(NO_KEY);
  });
});

describe('mcpGatewayErrorText', () => {
  const nested = (depth: number, leaf: unknown): unknown => (depth <= 1 ? leaf : { inner: nested(depth - 1, leaf) });

  it.each([
    { name: 'marker with a table code', value: 'CONNECT_TRUSTED_GATEWAY_ERROR error_code=67200008', text: NO_KEY },
    { name: 'quoted key in JSON', value: `MCP_TRUSTED_GATEWAY_ERROR {'error_code': '67200001'}`, text: 'The platform is receiving too many requests right now. Wait a moment and try again.' },
    { name: 'escaped JSON', value: 'MCP_TRUSTED_GATEWAY_ERROR "{\\"error_code\\":\\"67200100\\"}"', text: 'The MCP service timed out. Try again later; if it keeps happening, the service may be temporarily unavailable.' },
    { name: 'error_code key wins over an earlier bare number', value: 'MCP_TRUSTED_GATEWAY_ERROR 67200001 error_code: 67200002', text: 'This MCP quota has been used up. Try later or ask an admin to add quota.' },
    { name: 'highest code of the range', value: 'MCP_TRUSTED_GATEWAY_ERROR code 67299999', text: GATEWAY_GENERIC },
    { name: 'first code past the range', value: 'MCP_TRUSTED_GATEWAY_ERROR code 67300000', text: undefined },
    { name: 'no marker', value: 'error_code: 67200008', text: undefined },
    { name: 'marker without code', value: 'MCP_TRUSTED_GATEWAY_ERROR: boom', text: undefined },
    { name: 'tool result with nested errorCode string', value: { error: 'MCP_TRUSTED_GATEWAY_ERROR', detail: { errorCode: ' 67200008 ' } }, text: NO_KEY },
    { name: 'the same without the marker', value: { error: 'failed', detail: { errorCode: '67200008' } }, text: undefined },
    { name: 'integer field out of range', value: { error: 'MCP_TRUSTED_GATEWAY_ERROR', error_code: 67300000 }, text: undefined },
    { name: 'marker at depth 5', value: { errorCode: 67200001, x: nested(4, 'MCP_TRUSTED_GATEWAY_ERROR') }, text: 'The platform is receiving too many requests right now. Wait a moment and try again.' },
    { name: 'marker at depth 6', value: { errorCode: 67200001, x: nested(5, 'MCP_TRUSTED_GATEWAY_ERROR') }, text: undefined },
    { name: 'an array is no gateway object', value: ['MCP_TRUSTED_GATEWAY_ERROR 67200001'], text: undefined },
  ])('$name', ({ value, text }) => {
    expect(mcpGatewayErrorText(value, 'en')).toBe(text);
  });

  it('shows the table text in the chosen language', () => {
    expect(mcpGatewayErrorText('MCP_TRUSTED_GATEWAY_ERROR 67200008', 'ja')).toContain('API キーが送信されていません');
  });
});

describe('helpers', () => {
  it.each([
    ['ZH-TW', 'zh'],
    ['ja-JP', 'ja'],
    ['fr-FR', 'en'],
    ['', 'en'],
  ])('normalizeUiLanguage(%s) is %s', (locale, language) => {
    expect(normalizeUiLanguage(locale)).toBe(language);
  });

  it('picks texts and error messages', () => {
    expect(pickText('ja', { zh: 'a', en: 'b', ja: 'c' })).toBe('c');
    expect(pickText3('zh', 'a', 'b', 'c')).toBe('a');
    expect(errorMessageOf(new Error('m'))).toBe('m');
    expect(errorMessageOf(null)).toBe('');
    expect(errorMessageOf(42)).toBe('42');
    expect(classifyError('  ')).toBe('unknown');
  });
});
