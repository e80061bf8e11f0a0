#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "engine/proto/vmsp_msg.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const FileDescriptor& schema() {
  return *vlim::pb::PbMessage::descriptor()->file();
}

TEST(WireSchema, DeclaresEveryBodyWithItsLabels) {
  const FileDescriptor& file = schema();
  EXPECT_EQ(file.name(), "vmsp_msg.proto");
  EXPECT_EQ(file.syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file.enum_type_count(), 0);
  EXPECT_EQ(file.extension_count(), 0);
  ASSERT_EQ(file.message_type_count(), 88);

  int required = 0, optional = 0, repeated = 0, repeated_strings = 0;
  for (int m = 0; m < file.message_type_count(); ++m) {
    const auto* message = file.message_type(m);
    EXPECT_EQ(message->nested_type_count(), 0) << message->name();
    EXPECT_EQ(message->oneof_decl_count(), 0) << message->name();
    for (int f = 0; f < message->field_count(); ++f) {
      const FieldDescriptor* field = message->field(f);
      EXPECT_FALSE(field->has_default_value()) << message->name() << "." << field->name();
      switch (field->type()) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_MESSAGE: break;
        default: ADD_FAILURE() << "unexpected type of " << message->name() << "." << field->name();
      }
      switch (field->label()) {
        case FieldDescriptor::LABEL_REQUIRED: ++required; break;
        case FieldDescriptor::LABEL_OPTIONAL: ++optional; break;
        case FieldDescriptor::LABEL_REPEATED:
          ++repeated;
          if (field->type() == FieldDescriptor::TYPE_STRING)
            ++repeated_strings;
          else
            EXPECT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE) << field->full_name();
          break;
      }
    }
  }
  EXPECT_EQ(required, 134);
  EXPECT_EQ(optional, 184);
  EXPECT_EQ(repeated, 33);
  EXPECT_EQ(repeated_strings, 6);
}

}  // namespace
