/*
 * Converts Attempt and Installation to and from JSON objects through the reader and writer, with
 * each field under its member's own name, so an item that toJSON writes reads back through
 * fromJSON.
 */
#include "app/model/installation.h"

namespace vz {

Attempt Attempt::fromJSON(const JSON::ObjectReader& r) {
  // The braces fill the members in declaration order, so these arguments must keep the header's
  // field order.
  return Attempt{r.required<std::string>("kind"),
                 r.required<std::string>("key"),
                 r.required<std::string>("location"),
                 r.optional<std::string>("connectionID"),
                 r.optional<std::string>("operationID"),
                 r.optional<std::string>("disconnectKey"),
                 r.optional<std::string>("disconnectOperationID")};
}

void Attempt::toJSON(JSON::ObjectWriter& w) const {
  w.set("kind", kind);
  w.set("key", key);
  w.set("location", location);
  w.set("connectionID", connectionID);
  w.set("operationID", operationID);
  w.set("disconnectKey", disconnectKey);
  w.set("disconnectOperationID", disconnectOperationID);
}

Installation Installation::fromJSON(const JSON::ObjectReader& r) {
  // The three required keys come first because the members are declared that way. The optional
  // device id and attempt follow them.
  return Installation{r.required<Bytes>("privateKey"), r.required<RegisterDevice>("registration"),
                      r.required<std::string>("registrationKey"),
                      r.optional<std::string>("deviceID"), r.optional<Attempt>("attempt")};
}

void Installation::toJSON(JSON::ObjectWriter& w) const {
  w.set("privateKey", privateKey);
  w.set("registration", registration);
  w.set("registrationKey", registrationKey);
  w.set("deviceID", deviceID);
  w.set("attempt", attempt);
}

}  // namespace vz
