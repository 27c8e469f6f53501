/*
 * Ties the scale records to their JSON form in both directions. Request records pass each key with
 * the address of its member, so decoding fills the struct in place; reply records write their keys
 * one after another between BeginObject and EndObject. The call order is the key order of the
 * reply, and the tests compare that text exactly.
 */
#include "scale/records.h"

namespace brantel::scale {

void Config::DescribeJson(json::FieldSet& f) {
  f.String("scaleId", &scale_id);
  f.String("type", &scale_type);
  f.String("portName", &port_name);
  f.OptInt("baudRate", &baud_rate);
  f.OptInt("parity", &parity);
  f.OptInt("dataBits", &data_bits);
  f.OptInt("stopBits", &stop_bits);
  f.OptInt("clearBuffer", &clear_buffer);
  f.OptInt("bufferSize", &buffer_size);
  f.OptInt("processTimeout", &process_timeout);
  f.OptInt("individualReadTimeOut", &individual_read_time_out);
  f.OptString("openPortString", &open_port_string);
  f.OptString("closePortString", &close_port_string);
  f.OptString("demandString", &demand_string);
  f.OptInt("packetStartChar", &packet_start_char);
  f.OptInt("packetEndChar", &packet_end_char);
  f.OptInt("weightPosition", &weight_position);
  f.OptInt("weightLength", &weight_length);
  f.OptString("motionChar", &motion_char);
  f.OptInt("tolerance", &tolerance);
  f.OptInt("assumedDecimal", &assumed_decimal);
  f.OptString("hostname", &hostname);
  // A plain string, not an optional: a JSON null leaves it empty, and an empty indicator turns the
  // gross-mode check off.
  f.String("grossModeString", &gross_mode_string);
  f.OptInt("portNo", &port_no);
}

void WeightMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("weight");
  // The key is written even without a weight, so a reader can count on its presence.
  w.OptInt(weight);
  w.Key("assumedDecimal");
  w.Int(assumed_decimal);
  w.Key("motionDetected");
  w.Bool(motion_detected);
  w.Key("toleranceFailed");
  w.Bool(tolerance_failed);
  w.Key("grossModeViolation");
  w.Bool(gross_mode_violation);
  w.Key("weightError");
  w.OptString(weight_error);
  w.EndObject();
}

void DebugMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("fullBuffer");
  // Device bytes need not be valid UTF-8; a stray byte such as 0xff comes out as the replacement
  // character.
  w.String(full_buffer);
  w.Key("packet");
  w.OptString(packet);
  w.Key("weightString");
  w.OptString(weight_string);
  w.Key("weightError");
  w.OptString(weight_error);
  w.EndObject();
}

void PortListRequest::DescribeJson(json::FieldSet& f) {
  f.String("type", &scale_type);
}

void PortListMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("ports");
  w.OptStringList(ports);
  w.EndObject();
}

}  // namespace brantel::scale
