// The test bundle of the script bridge: it drives RNTrailkeep the way the
// app's script does and reports every reply and event to the native probe,
// which the C++ tests read.
'use strict';

var RN = NativeModules.RNTrailkeep;
var Probe = NativeModules.BridgeProbe;
var emitter = new NativeEventEmitter(RN);
var EVENTS = [
  'location', 'providerchange', 'motionchange', 'activitychange', 'geofenceschange',
  'powersavechange', 'http', 'schedule', 'geofence', 'heartbeat', 'watchposition',
  'connectivitychange', 'enabledchange', 'notificationaction', 'authorization'
];
var nextId = 1;
var T = {};

function report(kind, name, value) {
  Probe.report({kind: kind, name: name, value: value === undefined ? null : value});
}

// Calls RN[method] with `args` and `callbacks` reply callbacks (success,
// then failure); every answer is reported under the call's id.
function call(method, args, callbacks) {
  if (callbacks === undefined)
    callbacks = 2;
  var list = (args || []).slice();
  if (callbacks === 0) {
    RN[method].apply(RN, list);
    return Promise.resolve(null);
  }
  var id = nextId++;
  return new Promise(function(resolve) {
    function answer(side) {
      return function() {
        var reply = {id: id, side: side, args: Array.prototype.slice.call(arguments)};
        report('reply', method, reply);
        resolve(reply);
      };
    }
    list.push(answer('success'));
    if (callbacks > 1)
      list.push(answer('failure'));
    RN[method].apply(RN, list);
    // Only a call the runtime took owes a reply; one it refused threw.
    report('call', method, id);
  });
}

T.listen = function() {
  EVENTS.forEach(function(
      name) { emitter.addListener(name, function(body) { report('event', name, body); }); });
  return EVENTS.length;
};

T.call = call;

T.ready = function(params) {
  return call('ready', [params]);
};

// Every method the script can call, with its failure paths where it has one.
T.methods = async function(server) {
  var r = {};
  async function c(label, method, args, callbacks) {
    try {
      r[label] = await call(method, args, callbacks);
    } catch (e) {
      r[label] = {thrown: String(e)};
    }
  }
  var fence = function(id, east) {
    return {
      identifier: id,
      radius: 200,
      latitude: 52.52,
      longitude: 13.405 + east,
      notifyOnEntry: true,
      extras: {zone: id}
    };
  };
  await c('registerPlugin', 'registerPlugin', ['cloudproxy'], 0);
  await c('log', 'log', ['info', 'from the script'], 0);
  await c('playSound', 'playSound', [1104], 0);
  await c('playSoundInvalid', 'playSound', [-1], 0);
  await c('getState', 'getState', []);
  await c('setConfig', 'setConfig', [{distanceFilter: 25}]);
  await c('setConfigWrongKind', 'setConfig', [{distanceFilter: 'far'}]);
  await c('resetWithParams', 'reset', [{distanceFilter: 40}]);
  await c('resetEmpty', 'reset', [{}]);
  await c('changePace', 'changePace', [false]);
  var task = await call('beginBackgroundTask', []);
  r.beginBackgroundTask = task;
  await c('finish', 'finish', [task.args[0]]);
  await c('getOdometer', 'getOdometer', []);
  await c('getCountEmpty', 'getCount', []);
  await c('insertLocation', 'insertLocation', [
    {timestamp: new Date().toISOString(), coords: {latitude: 52.52, longitude: 13.405, accuracy: 5}}
  ]);
  await c('insertLocationWrongKind', 'insertLocation', [['not', 'a', 'location']]);
  await c('getCount', 'getCount', []);
  await c('getLocations', 'getLocations', []);
  await c('destroyLocation', 'destroyLocation', [r.insertLocation.args[0]]);
  await c('destroyLocationUnknown', 'destroyLocation', ['no-such-uuid']);
  await c('insertLocationAgain', 'insertLocation', [{coords: {latitude: 1, longitude: 2}}]);
  await c('destroyLocations', 'destroyLocations', []);
  await c('syncWithoutUrl', 'sync', []);
  await c('addGeofence', 'addGeofence', [fence('home', 0)]);
  await c(
      'addPolygon', 'addGeofence',
      [{identifier: 'yard', vertices: [[52.52, 13.40], [52.53, 13.40], [52.53, 13.41]]}]);
  await c('addNoLongitude', 'addGeofence', [{identifier: 'x', radius: 200, latitude: 1}]);
  await c('addNoIdentifier', 'addGeofence', [{radius: 200, latitude: 1, longitude: 2}]);
  await c(
      'addTextRadius', 'addGeofence',
      [{identifier: 'x', radius: '200', latitude: 1, longitude: 2}]);
  await c('addNaN', 'addGeofence', [{identifier: 'x', radius: 200, latitude: NaN, longitude: 2}]);
  await c(
      'addArrayExtras', 'addGeofence',
      [{identifier: 'x', radius: 200, latitude: 1, longitude: 2, extras: [1]}]);
  await c(
      'addTextFlag', 'addGeofence',
      [{identifier: 'x', radius: 200, latitude: 1, longitude: 2, notifyOnExit: 'yes'}]);
  await c('addGeofencesOneInvalid', 'addGeofences', [[fence('a', 0.01), {identifier: 'b'}]]);
  await c('existsAfterRefusal', 'geofenceExists', ['a'], 1);
  await c('addGeofencesNotArray', 'addGeofences', [{identifier: 'a'}]);
  await c('addGeofences', 'addGeofences', [[fence('a', 0.01), fence('b', 0.02)]]);
  await c('getGeofences', 'getGeofences', []);
  await c('getGeofence', 'getGeofence', ['home']);
  await c('getGeofenceUnknown', 'getGeofence', ['nowhere']);
  await c('geofenceExists', 'geofenceExists', ['home'], 1);
  await c('removeGeofence', 'removeGeofence', ['a']);
  await c('removeGeofences', 'removeGeofences', []);
  await c('getGeofencesAfterRemoval', 'getGeofences', []);
  await c('getLog', 'getLog', [{limit: 50}]);
  await c('getLogWrongKind', 'getLog', [{limit: '50'}]);
  await c('destroyLog', 'destroyLog', []);
  await c('emailLogWrongKind', 'emailLog', ['ops@example.com', {start: 'yesterday'}]);
  await c('uploadLog', 'uploadLog', [server + '/log', {}]);
  await c('uploadLogWrongKind', 'uploadLog', [server + '/log', {end: []}]);
  await c('getSensors', 'getSensors', []);
  await c('getDeviceInfo', 'getDeviceInfo', []);
  await c('isPowerSaveMode', 'isPowerSaveMode', []);
  await c('isIgnoringBatteryOptimizations', 'isIgnoringBatteryOptimizations', []);
  await c('requestSettings', 'requestSettings', [{}]);
  await c('showSettings', 'showSettings', [{}]);
  await c('getProviderState', 'getProviderState', []);
  await c('requestPermission', 'requestPermission', []);
  await c('requestTemporaryFullAccuracy', 'requestTemporaryFullAccuracy', ['Delivery']);
  await c('getCorvaneToken', 'getCorvaneToken', ['org', 'driver', server]);
  await c('getCorvaneTokenBadUrl', 'getCorvaneToken', ['org', 'driver', 'not a url']);
  await c('destroyCorvaneToken', 'destroyCorvaneToken', [server]);
  await c('getCurrentPositionTextTimeout', 'getCurrentPosition', [{timeout: '5'}]);
  await c('getCurrentPositionHugeSamples', 'getCurrentPosition', [{samples: 1e12}]);
  await c('getCurrentPositionArrayExtras', 'getCurrentPosition', [{extras: []}]);
  await c('watchPositionWrongKind', 'watchPosition', [{interval: 'often'}]);
  await c('stopWatchPosition', 'stopWatchPosition', []);
  await c('getGeofenceNumber', 'getGeofence', [7]);
  return r;
};

// Reports `name` once `T[name](args...)` settled, with its answer.
T.run = function(name) {
  var args = Array.prototype.slice.call(arguments, 1);
  Promise.resolve()
      .then(function() { return T[name].apply(null, args); })
      .then(
          function(answer) { report('done', name, answer); },
          function(e) { report('done', name, {error: String(e)}); });
};

// Script timers and dates follow the platform clock.
T.wait = function(ms) {
  var before = Date.now();
  return new Promise(function(
      resolve) { setTimeout(function() { resolve(Date.now() - before); }, ms); });
};

globalThis.T = T;
