/*
 * Holds the script prelude as one JavaScript literal and hands it out with the name it runs under.
 * The script is a single function called with the global object. It first copies the native hooks
 * into closure variables and deletes them from the global, then builds the script-facing globals
 * on those captured hooks. Timer entries, listener lists, installed modules and registered
 * components live only in that closure, so only the functions it defines can reach them. Each
 * native method becomes a function that calls the native hook with its module id, its index in
 * `methods` and its own arguments.
 */
#include "Platform/ReactNative/ScriptPrelude.hpp"

namespace rn {

namespace {

// Order inside matters: the hooks are read before the deletes, so the bundle finds no hook under
// its name while the prelude keeps its own references. `__rnInstallModule`, `__rnDispatchEvent`,
// `__rnRunApplication` and `__rnCallTimer` use `hidden`, so script code can neither list nor
// replace them. `__rnCallTimer` drops a one-shot timer before calling it, so a callback that
// throws or clears its own id leaves no entry behind. `__rnDispatchEvent` walks a copy of the
// list, so listeners added or removed meanwhile wait for the next event, and a throwing listener
// is reported while the rest still run.
const char* const kPrelude = R"js((function (global) {
  'use strict';
  var callNative = global.__rnCallNative;
  var nativeLog = global.__rnLog;
  var reportError = global.__rnReportError;
  var createTimer = global.__rnCreateTimer;
  var deleteTimer = global.__rnDeleteTimer;
  var platformNow = global.__rnNow;
  var hidden = { enumerable: false, writable: false, configurable: false };
  delete global.__rnCallNative;
  delete global.__rnLog;
  delete global.__rnReportError;
  delete global.__rnCreateTimer;
  delete global.__rnDeleteTimer;
  delete global.__rnNow;
  function defineGlobal(name, value) {
    Object.defineProperty(global, name, { value: value, writable: true, configurable: true });
  }

  function describe(value) {
    if (typeof value === 'string') return value;
    if (value === undefined) return 'undefined';
    if (typeof value === 'function') return '[Function' + (value.name ? ' ' + value.name : '') + ']';
    if (value instanceof Error) return String(value);
    try {
      var text = JSON.stringify(value);
      return text === undefined ? String(value) : text;
    } catch (e) {
      return String(value);
    }
  }
  function logger(level) {
    return function () {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) parts.push(describe(arguments[i]));
      nativeLog(level, parts.join(' '));
    };
  }
  defineGlobal('console', {
    log: logger('log'), info: logger('info'), debug: logger('debug'),
    warn: logger('warn'), error: logger('error')
  });

  // Pending timers by id. Holding the function here keeps it from the collector
  // until the timer fires or is cleared; ids are never reused, so clearing a
  // fired id cannot stop a later timer.
  var timers = new Map();
  var nextTimerId = 1;
  function startTimer(name, callback, delay, args, repeats) {
    if (typeof callback !== 'function') {
      throw new TypeError(name + ' needs a function; code given as text is not run');
    }
    var milliseconds = Number(delay);
    var id = nextTimerId++;
    timers.set(id, { callback: callback, args: args, repeats: repeats });
    createTimer(id, milliseconds > 0 ? milliseconds : 0, repeats);
    return id;
  }
  function clearTimer(id) {
    if (typeof id !== 'number' || !timers.has(id)) return;
    timers.delete(id);
    deleteTimer(id);
  }
  defineGlobal('setTimeout', function setTimeout(callback, delay) {
    return startTimer('setTimeout', callback, delay, Array.prototype.slice.call(arguments, 2), false);
  });
  defineGlobal('setInterval', function setInterval(callback, delay) {
    return startTimer('setInterval', callback, delay, Array.prototype.slice.call(arguments, 2), true);
  });
  defineGlobal('clearTimeout', function clearTimeout(id) { clearTimer(id); });
  defineGlobal('clearInterval', function clearInterval(id) { clearTimer(id); });
  // A throw here is reported by the runtime like any other script exception.
  Object.defineProperty(global, '__rnCallTimer', Object.assign({
    value: function (id) {
      var timer = timers.get(id);
      if (!timer) return;
      if (!timer.repeats) {
        timers.delete(id);
        deleteTimer(id);
      }
      timer.callback.apply(undefined, timer.args);
    }
  }, hidden));

  // The script engine runs its promise jobs when the current script task
  // returns, before any later task (a timer, an event, a reply): exactly where a
  // microtask belongs, and in turn with the script's own promises.
  defineGlobal('queueMicrotask', function queueMicrotask(callback) {
    if (typeof callback !== 'function') throw new TypeError('queueMicrotask needs a function');
    Promise.resolve().then(function () {
      try {
        callback();
      } catch (e) {
        reportError(e);
      }
    });
  });

  // Script time reads the platform clock, as the timers do, so that dates
  // and timers agree (and follow the virtual clock in tests). Dates built
  // from explicit values are the engine's own.
  var SystemDate = global.Date;
  function Date() {
    if (new.target === undefined) return new SystemDate(platformNow()).toString();
    var args = arguments.length === 0 ? [platformNow()] : Array.prototype.slice.call(arguments);
    return Reflect.construct(SystemDate, args, new.target);
  }
  Date.prototype = SystemDate.prototype;
  Object.defineProperty(SystemDate.prototype, 'constructor',
    { value: Date, writable: true, configurable: true, enumerable: false });
  Date.now = function now() { return Math.floor(platformNow()); };
  Date.parse = SystemDate.parse;
  Date.UTC = SystemDate.UTC;
  defineGlobal('Date', Date);

  var NativeModules = {};
  var listeners = {};

  Object.defineProperty(global, '__rnInstallModule', Object.assign({
    value: function (name, moduleId, constants, methods) {
      var module = {};
      Object.defineProperty(module, '__moduleName', { value: name, enumerable: false });
      Object.keys(constants || {}).forEach(function (key) { module[key] = constants[key]; });
      methods.forEach(function (method, methodId) {
        module[method] = function () {
          var args = [moduleId, methodId];
          for (var i = 0; i < arguments.length; i++) args.push(arguments[i]);
          return Reflect.apply(callNative, undefined, args);
        };
      });
      NativeModules[name] = module;
    }
  }, hidden));

  function NativeEventEmitter(nativeModule) {
    if (!(this instanceof NativeEventEmitter)) throw new TypeError('NativeEventEmitter must be called with new');
    if (!nativeModule || typeof nativeModule.__moduleName !== 'string') {
      throw new TypeError('NativeEventEmitter needs a native module');
    }
    this._module = nativeModule;
  }
  NativeEventEmitter.prototype.addListener = function (eventName, listener) {
    if (typeof eventName !== 'string') throw new TypeError('addListener needs an event name');
    if (typeof listener !== 'function') throw new TypeError('addListener needs a listener function');
    var module = this._module;
    var byModule = listeners[module.__moduleName] || (listeners[module.__moduleName] = {});
    var list = byModule[eventName] || (byModule[eventName] = []);
    var entry = { listener: listener };
    list.push(entry);
    if (typeof module.addListener === 'function') module.addListener(eventName);
    var removed = false;
    return {
      remove: function () {
        if (removed) return;
        removed = true;
        var at = list.indexOf(entry);
        if (at >= 0) list.splice(at, 1);
        if (typeof module.removeListeners === 'function') module.removeListeners(1);
      }
    };
  };
  NativeEventEmitter.prototype.listenerCount = function (eventName) {
    var byModule = listeners[this._module.__moduleName] || {};
    return (byModule[eventName] || []).length;
  };

  Object.defineProperty(global, '__rnDispatchEvent', Object.assign({
    value: function (moduleName, eventName, body) {
      var byModule = listeners[moduleName] || {};
      var list = (byModule[eventName] || []).slice();
      for (var i = 0; i < list.length; i++) {
        try {
          list[i].listener(body);
        } catch (e) {
          reportError(e);
        }
      }
    }
  }, hidden));

  var components = {};
  var AppRegistry = {
    registerComponent: function (name, provider) {
      if (typeof name !== 'string') throw new TypeError('registerComponent needs a name');
      if (typeof provider !== 'function') throw new TypeError('registerComponent needs a provider function');
      components[name] = provider;
      return name;
    },
    getAppKeys: function () { return Object.keys(components); }
  };
  Object.defineProperty(global, '__rnRunApplication', Object.assign({
    value: function (name, parameters) {
      var provider = components[name];
      if (!provider) throw new Error('"' + name + '" has not been registered.');
      var component = provider();
      if (typeof component !== 'function') throw new TypeError('The component of "' + name + '" is not a function');
      component(parameters.initialProps);
    }
  }, hidden));

  global.NativeModules = NativeModules;
  global.NativeEventEmitter = NativeEventEmitter;
  global.AppRegistry = AppRegistry;
})(this);
)js";

}  // namespace

// Every call answers the same object, so callers may keep the reference; the text is copied out of
// the literal once, on the first call.
const std::string& ScriptPrelude::source() {
  // A never-deleted heap string rather than a static string: no destructor runs at exit, so the
  // reference stays valid for code that runs during static destruction, and concurrent first calls
  // initialize it once, as C++ guarantees for function-local statics.
  static const std::string* text = new std::string(kPrelude);
  return *text;
}

// Made the same way as `source()`: one heap string built on first use and never freed, shared by
// every caller for the life of the process.
const std::string& ScriptPrelude::sourceURL() {
  static const std::string* url = new std::string("prelude.js");
  return *url;
}

}  // namespace rn
