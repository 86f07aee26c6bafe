/*
 * Supplies, as bytes, a script that puts a Flash movie into a page when the installed player is
 * new enough or the check is skipped. In the script, the constructor sets up maps for params,
 * variables and attributes and reads the installed version once. write() then renders the movie,
 * renders the express-install movie instead, or returns false after following a redirect if one
 * was given. getSWFHTML() uses what the maps hold at that moment, so a page must set its values,
 * and call useExpressInstall(), before write(). The C++ side only copies constant text and keeps
 * no changing state.
 */
#include "SwfObject.h"

#include <cstring>

namespace {

// The pages of the local server embed the player through this interface:
//   var so = new SWFObject(swf, id, width, height, version, bgcolor
//                          [, quality, xiRedirectUrl, redirectUrl, detectKey]);
//   so.addParam(name, value); so.addVariable(name, value);
//   so.setAttribute(name, value); so.getAttribute(name); so.getVariable(name);
//   so.useExpressInstall(path); so.getSWFHTML(); so.write(elementOrId);
// plus deconcept.PlayerVersion, deconcept.SWFObjectUtil.getPlayerVersion(),
// deconcept.util.getRequestParameter() and the old names FlashObject and
// getQueryParamValue. Every value put into the markup is escaped.
const char ZV_SWFOBJECT_JS[] = R"ZVJS(/* Flash movie embedding for the local player pages. */
var deconcept = (typeof deconcept == "object" && deconcept) ? deconcept : {};
deconcept.util = deconcept.util || {};
deconcept.SWFObjectUtil = deconcept.SWFObjectUtil || {};

deconcept.util.escapeHTML = function (v) {
  return String(v).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                  .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
};

deconcept.util.getRequestParameter = function (name) {
  var q = (typeof document != "undefined" && document.location) ? document.location.search : "";
  var pairs = (q || "").replace(/^\?/, "").split("&");
  for (var i = 0; i < pairs.length; i++) {
    var eq = pairs[i].indexOf("=");
    var k = eq < 0 ? pairs[i] : pairs[i].substring(0, eq);
    if (k == name) return eq < 0 ? "" : decodeURIComponent(pairs[i].substring(eq + 1));
  }
  return "";
};

deconcept.PlayerVersion = function (parts) {
  parts = parts || [];
  this.major = parseInt(parts[0], 10) || 0;
  this.minor = parseInt(parts[1], 10) || 0;
  this.rev = parseInt(parts[2], 10) || 0;
};
deconcept.PlayerVersion.prototype.versionIsValid = function (need) {
  if (this.major != need.major) return this.major > need.major;
  if (this.minor != need.minor) return this.minor > need.minor;
  return this.rev >= need.rev;
};

deconcept.SWFObjectUtil.getPlayerVersion = function () {
  var found = new deconcept.PlayerVersion([0, 0, 0]);
  var nav = typeof navigator != "undefined" ? navigator : null;
  if (nav && nav.plugins && nav.plugins["Shockwave Flash"]) {
    var d = String(nav.plugins["Shockwave Flash"].description || "");
    var m = d.match(/(\d+)\.(\d+)(?:\s*[rd](\d+))?/);
    if (m) found = new deconcept.PlayerVersion([m[1], m[2], m[3]]);
  } else if (typeof ActiveXObject != "undefined") {
    try {
      var ax = new ActiveXObject("ShockwaveFlash.ShockwaveFlash");
      var v = String(ax.GetVariable("$version")).split(" ")[1].split(",");
      found = new deconcept.PlayerVersion(v);
    } catch (e) {}
  }
  return found;
};

deconcept.SWFObject = function (swf, id, w, h, ver, c, quality, xiRedirectUrl, redirectUrl, detectKey) {
  this.DETECT_KEY = detectKey || "detectflash";
  this.skipDetect = deconcept.util.getRequestParameter(this.DETECT_KEY);
  this.params = {};
  this.variables = {};
  this.attributes = {};
  if (swf) this.setAttribute("swf", swf);
  if (id) this.setAttribute("id", id);
  if (w) this.setAttribute("width", w);
  if (h) this.setAttribute("height", h);
  this.setAttribute("version", new deconcept.PlayerVersion(ver ? String(ver).split(".") : [0, 0, 0]));
  this.installedVer = deconcept.SWFObjectUtil.getPlayerVersion();
  if (c) this.addParam("bgcolor", c);
  this.addParam("quality", quality || "high");
  this.setAttribute("useExpressInstall", false);
  this.setAttribute("doExpressInstall", false);
  this.setAttribute("xiRedirectUrl", xiRedirectUrl || (typeof window != "undefined" && window.location ? String(window.location) : ""));
  this.setAttribute("redirectUrl", redirectUrl || "");
};

deconcept.SWFObject.prototype = {
  useExpressInstall: function (path) {
    this.xiSWFPath = path || "expressinstall.swf";
    this.setAttribute("useExpressInstall", true);
  },
  setAttribute: function (name, value) { this.attributes[name] = value; },
  getAttribute: function (name) { return this.attributes[name]; },
  addParam: function (name, value) { this.params[name] = value; },
  getParams: function () { return this.params; },
  addVariable: function (name, value) { this.variables[name] = value; },
  getVariable: function (name) { return this.variables[name]; },
  getVariables: function () { return this.variables; },
  getVariablePairs: function () {
    var out = [];
    for (var k in this.variables)
      if (Object.prototype.hasOwnProperty.call(this.variables, k))
        out.push(encodeURIComponent(k) + "=" + encodeURIComponent(this.variables[k]));
    return out;
  },
  getSWFHTML: function () {
    var esc = deconcept.util.escapeHTML, html = "", k;
    if (this.getAttribute("doExpressInstall")) {
      this.addVariable("MMplayerType", typeof ActiveXObject != "undefined" ? "ActiveX" : "PlugIn");
      this.setAttribute("swf", this.xiSWFPath);
    }
    var pairs = this.getVariablePairs().join("&");
    var swf = esc(this.getAttribute("swf")), id = esc(this.getAttribute("id"));
    var w = esc(this.getAttribute("width")), h = esc(this.getAttribute("height"));
    var params = this.getParams();
    if (typeof ActiveXObject == "undefined") {
      html = '<embed type="application/x-shockwave-flash" src="' + swf + '" width="' + w +
             '" height="' + h + '" id="' + id + '" name="' + id + '"';
      for (k in params)
        if (Object.prototype.hasOwnProperty.call(params, k))
          html += " " + esc(k) + '="' + esc(params[k]) + '"';
      if (pairs) html += ' flashvars="' + esc(pairs) + '"';
      html += "/>";
    } else {
      html = '<object id="' + id + '" classid="clsid:D27CDB6E-AE6D-11cf-96B8-444553540000" width="' +
             w + '" height="' + h + '"><param name="movie" value="' + swf + '" />';
      for (k in params)
        if (Object.prototype.hasOwnProperty.call(params, k))
          html += '<param name="' + esc(k) + '" value="' + esc(params[k]) + '" />';
      if (pairs) html += '<param name="flashvars" value="' + esc(pairs) + '" />';
      html += "</object>";
    }
    return html;
  },
  write: function (target) {
    if (this.getAttribute("useExpressInstall")) {
      var xi = new deconcept.PlayerVersion([6, 0, 65]);
      if (this.installedVer.versionIsValid(xi) && !this.installedVer.versionIsValid(this.getAttribute("version"))) {
        this.setAttribute("doExpressInstall", true);
        this.addVariable("MMredirectURL", this.getAttribute("xiRedirectUrl"));
        this.addVariable("MMdoctitle", typeof document != "undefined" ? document.title : "");
      }
    }
    if (this.skipDetect || this.getAttribute("doExpressInstall") ||
        this.installedVer.versionIsValid(this.getAttribute("version"))) {
      var el = typeof target == "string" ? document.getElementById(target) : target;
      if (!el) return false;
      el.innerHTML = this.getSWFHTML();
      return true;
    }
    if (this.getAttribute("redirectUrl") && typeof document != "undefined")
      document.location.replace(this.getAttribute("redirectUrl"));
    return false;
  }
};

var getQueryParamValue = deconcept.util.getRequestParameter;
var SWFObject = deconcept.SWFObject;
var FlashObject = deconcept.SWFObject;
)ZVJS";

}  // namespace

// The script compares versions as numbers: major first, then minor, then rev, moving on only while
// they are equal. If a page asks for "9", an installed 10.0.0 passes on major alone, 9.0.0 passes
// as equal and 8.0.24 fails. After useExpressInstall(), 8.0.24 still reaches the 6.0.65 minimum,
// so write() sets doExpressInstall and getSWFHTML() swaps in xiSWFPath; 6.0.40 is too old for that
// and is left with the redirect. A browser with no player found counts as 0.0.0, which passes only
// if the page asked for no version above that. A non-empty detect parameter in the query renders
// the markup whatever the version.
std::vector<char> GetSwfObject()
{
    // strlen leaves out the literal's closing zero, so the size is exactly the script's length: a
    // text of 3 characters gives 3 bytes, where sizeof would give 4 and put a stray NUL at the end
    // of the served script. It also stops at the first zero, so the script must not contain one.
    // Nor may it contain a closing parenthesis followed directly by ZVJS and a double quote, which
    // would end the raw literal early. The range constructor copies, so each caller owns its bytes
    // and can change them without touching the constant.
    return std::vector<char>(ZV_SWFOBJECT_JS, ZV_SWFOBJECT_JS + std::strlen(ZV_SWFOBJECT_JS));
}
