// Whole-record JSON helpers for every record that has `write_json(json::Writer&, const T&)`.
//
//   std::string text = model::compact_json(receipt);            // into memory, cannot fail
//   if (!model::write_compact(sink, receipt)) report(sink);     // into a stream: false once the sink failed
#pragma once

#include <string>

#include "base/bytes/sink.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model {

template <class T>
bool write_compact(base::ByteSink& sink, const T& record) {
  base::json::Writer writer(sink);
  write_json(writer, record);
  return writer.ok();
}

template <class T>
bool write_readable(base::ByteSink& sink, const T& record) {
  base::json::Writer writer(sink, base::json::Layout::pretty);
  write_json(writer, record);
  return writer.ok();
}

template <class T>
std::string compact_json(const T& record) {
  base::BufferSink sink;
  write_compact(sink, record);
  return std::move(sink).take();
}

template <class T>
std::string readable_json(const T& record) {
  base::BufferSink sink;
  write_readable(sink, record);
  return std::move(sink).take();
}

}  // namespace kestrane::model
