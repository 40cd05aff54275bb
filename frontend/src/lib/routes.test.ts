import { describe, expect, test } from 'vitest';
import { fillPattern, matchPattern } from './routepattern';
import { HOST_NAV, NAV, parseRoute, routePath, type Route } from './routes';

describe('the route table', () => {
  test('navigation: six main entries in order, four host entries', () => {
    expect(NAV.map((n) => n.page)).toEqual(['overview', 'containers', 'images', 'compose', 'networks', 'volumes']);
    expect(HOST_NAV.map((n) => n.page)).toEqual(['service', 'storage', 'accelerator', 'audit']);
  });
});

describe('patterns', () => {
  test.each([
    ['containers/:id/:tab(logs|stats|terminal)', ['containers', 'a', 'logs'], { id: 'a', tab: 'logs' }],
    ['containers/:id/:tab(logs|stats|terminal)', ['containers', 'a', 'x'], null],
    ['containers/:id', ['containers'], null],
    ['', [], {}],
  ])('%s %j', (pattern, segs, want) => {
    expect(matchPattern(pattern, segs)).toEqual(want);
  });

  test('fill encodes and needs every parameter', () => {
    expect(fillPattern('compose/:name', { name: 'a b/c' })).toBe('compose/a%20b%2Fc');
    expect(fillPattern('compose/:name', {})).toBeNull();
  });
});

describe('parse and write routes', () => {
  test.each([
    ['', { page: 'overview' }],
    ['containers', { page: 'containers' }],
    ['containers/new', { page: 'container-new' }],
    ['containers/abc', { page: 'container', id: 'abc', tab: 'info' }],
    ['containers/abc/logs', { page: 'container', id: 'abc', tab: 'logs' }],
    ['images/search', { page: 'image-search' }],
    ['images/sha256%3Aab', { page: 'image', id: 'sha256:ab' }],
    ['compose/new', { page: 'compose-new' }],
    ['compose/new/services', { page: 'project', name: 'new', tab: 'services' }],
    ['compose/web', { page: 'project', name: 'web', tab: 'services' }],
    ['compose/web/build', { page: 'project', name: 'web', tab: 'build' }],
    ['audit', { page: 'audit' }],
  ])('%s', (path, route) => {
    expect(parseRoute(path)).toEqual(route);
    expect(routePath(route as Route)).toBe(path);
  });

  test.each(['containers/abc/nope', 'nowhere', 'audit/x', 'images/a/b', 'containers/%E0%A4%A'])('%s is not found', (path) => {
    expect(parseRoute(path)).toEqual({ page: 'not-found', path });
  });
});
