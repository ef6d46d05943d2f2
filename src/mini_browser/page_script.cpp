#include "mini_browser/browser.h"

namespace vorn {

namespace {

// Reader mode hides the page's chrome and ads. Ad classes and ids are matched
// as a token or a prefix ("ad-slot", "x ad-top"), never as a substring, so
// "load-more" or "thread-list" stay visible.
constexpr const char* kReaderCss =
    "header,nav,aside,footer,[role=\"banner\"],[role=\"navigation\"],[role=\"complementary\"],.sidebar,.ad,.ads,"
    ".advert,[id^=\"ad-\"],[class^=\"ad-\"],[class*=\" ad-\"],[class*=\"banner\"]{display:none!important}"
    "body{max-width:900px!important;margin:0 auto!important;line-height:1.65!important;font-size:18px!important;"
    "padding:24px!important}"
    "main,article,[role=\"main\"]{max-width:900px!important;margin:0 auto!important}";

} // namespace

const std::string& reader_mode_css() {
  static const std::string css = kReaderCss;
  return css;
}

const std::string& mini_browser_page_script() {
  static const std::string script = std::string(R"JS((function () {
  'use strict';
  var TRACKING = ['utm_source', 'utm_medium', 'utm_campaign', 'utm_content', 'utm_term', 'fbclid', 'gclid',
                  'mc_eid', 'msclkid', 'twclid', 'igshid', '_ga', '_gl'];
  function stripUrl(raw) {
    try {
      var url = new URL(raw, location.href);
      var changed = false;
      for (var i = 0; i < TRACKING.length; i++) {
        if (url.searchParams.has(TRACKING[i])) {
          url.searchParams.delete(TRACKING[i]);
          changed = true;
        }
      }
      return changed ? url.href : raw;
    } catch (e) {
      return raw;
    }
  }
  document.addEventListener('click', function (event) {
    try {
      var target = event.target;
      var link = target && target.closest ? target.closest('a[href]') : null;
      if (!link) return;
      var cleaned = stripUrl(link.href);
      if (cleaned !== link.href) {
        event.preventDefault();
        location.href = cleaned;
      }
    } catch (e) {}
  }, true);
  ['pushState', 'replaceState'].forEach(function (name) {
    var saved = history[name];
    history[name] = function (state, title, url) {
      if (typeof url === 'string') url = stripUrl(url);
      return saved.call(history, state, title, url);
    };
  });
  function styleElement(id) {
    var element = document.getElementById(id);
    if (!element) {
      element = document.createElement('style');
      element.id = id;
      (document.head || document.documentElement).appendChild(element);
    }
    return element;
  }
  var vorn = window.__vorn || {};
  window.__vorn = vorn;
  vorn.setDarkMode = function (on) {
    var html = document.documentElement;
    if (!on) {
      var old = document.getElementById('vorn-dm');
      if (old) old.remove();
      html.style.colorScheme = '';
      return;
    }
    styleElement('vorn-dm').textContent = ':root{color-scheme:dark!important}';
    html.style.colorScheme = 'dark';
  };
  vorn.setReaderMode = function (on) {
    if (on) {
      styleElement('vorn-reader-mode').textContent = )JS") +
                                      nlohmann::json(kReaderCss).dump() + R"JS(;
    } else {
      var old = document.getElementById('vorn-reader-mode');
      if (old) old.remove();
    }
  };
})();)JS";
  return script;
}

} // namespace vorn
