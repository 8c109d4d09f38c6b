function () {
  return typeof __kestraneCollector === "undefined" ? null : __kestraneCollector.call("recordClosedShadowRoot", [this]);
}
