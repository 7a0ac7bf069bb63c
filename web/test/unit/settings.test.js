import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  sizeToForm, sizeFromForm, secondsToForm, secondsFromForm, orderStyles, isAddressOrRange, settingsProblem,
} from '../../src/lib/settings.js';

test('upload limit shows in the largest unit it reaches, rounded', () => {
  const cases = [
    [10485760, 10, 'MB'], [1073741824, 1, 'GB'], [1610612736, 2, 'GB'], [1048575, 1024, 'KB'],
    [512, 1, 'KB'], [0, 0, 'KB'], [1.9 * 1048576, 2, 'MB'],
  ];
  for (const [bytes, value, unit] of cases) assert.deepEqual(sizeToForm(bytes), { value, unit }, `${bytes}`);
});

test('upload limit is saved as number times the unit', () => {
  assert.equal(sizeFromForm(10, 'MB'), 10485760);
  assert.equal(sizeFromForm('3', 'GB'), 3221225472);
  assert.equal(sizeFromForm(100, 'KB'), 102400);
  assert.equal(sizeFromForm(1.5, 'MB'), 1572864);
});

test('longest life shows in the largest unit that divides it; 0 shows as 7 days', () => {
  const cases = [
    [0, 7, 'days'], [86400, 1, 'days'], [604800, 7, 'days'], [90000, 25, 'hours'],
    [3660, 61, 'minutes'], [61, 61, 'seconds'], [7200.0, 2, 'hours'],
  ];
  for (const [secs, value, unit] of cases) assert.deepEqual(secondsToForm(secs), { value, unit }, `${secs}`);
});

test('longest life is saved as seconds; a typed 0 is saved as 7 days', () => {
  assert.equal(secondsFromForm(2, 'hours'), 7200);
  assert.equal(secondsFromForm('3', 'days'), 259200);
  assert.equal(secondsFromForm(45, 'seconds'), 45);
  assert.equal(secondsFromForm(0, 'minutes'), 604800);
  assert.equal(secondsFromForm('', 'days'), 604800);
  for (const secs of [60, 3600, 90000, 604800, 61]) {
    const { value, unit } = secondsToForm(secs);
    assert.equal(secondsFromForm(value, unit), secs, `round trip ${secs}`);
  }
});

test('expiry styles keep their order with the default first', () => {
  const all = ['day', 'hour', 'minute', 'forever', 'count'];
  assert.deepEqual(orderStyles(all, ['count', 'day', 'hour'], 'count'), ['count', 'day', 'hour']);
  assert.deepEqual(orderStyles(all, ['hour', 'day'], 'minute'), ['day', 'hour']);
  assert.deepEqual(orderStyles(all, [], 'day'), []);
});

test('trusted-proxy entries are addresses or CIDR ranges, IPv4 or IPv6', () => {
  const good = ['127.0.0.1', '10.0.0.0/8', '0.0.0.0/0', '192.168.1.255/32', '::1', '::', 'fd00::/8', '2001:db8::1/128',
    '2001:0db8:0000:0000:0000:ff00:0042:8329', '::ffff:10.0.0.1', ' 10.1.2.3 '];
  const bad = ['localhost', '10.0.0', '10.0.0.256', '10.0.0.1/33', '10.0.0.1/', '10.0.0.1/8/8', '01.2.3.4x', '1:2:3:4:5:6:7:8:9',
    '2001:db8:::1', '2001:db8::1/129', 'fd00::g', '1:2:3:4:5:6:7', '::ffff:10.0.0.300', '10.0.0.0/-1'];
  for (const entry of good) assert.equal(isAddressOrRange(entry), true, entry);
  for (const entry of bad) assert.equal(isAddressOrRange(entry), false, entry);
});

test('the settings form is stopped at an empty name or at the first wrong proxy entry, which it names', () => {
  const ok = { name: 'Drop', trusted_proxies: ['127.0.0.1', '10.0.0.0/8'] };
  assert.equal(settingsProblem(ok), null);
  assert.equal(settingsProblem({ ...ok, trusted_proxies: [] }), null);
  assert.deepEqual(settingsProblem({ ...ok, name: '  ' }), { field: 'name', key: 'nameEmpty', params: {} });
  assert.deepEqual(settingsProblem({ ...ok, trusted_proxies: ['10.0.0.1', 'proxy.lan', '300.1.1.1'] }),
    { field: 'trusted_proxies', key: 'proxyInvalid', params: { entry: 'proxy.lan' } });
});
