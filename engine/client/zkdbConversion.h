// Field conversion between engine records and dataset fields.
//
// One mapper class per engine field type converts a field's native bytes in
// an engine record into the platform field's native buffer (read) and back
// (write), and tells the dataset which platform field definition the engine
// field becomes. The formats of both sides are in docs/formats/field-values.md.
//
// Classes and instances. Every class of the family has one constant class
// object (TzkVclFieldMapperClass) that answers the class-level questions
// (engine type, platform definition, conversions, engine type for a
// platform type). Most classes are static: their conversions are plain
// routines and no mapper object is made. Classes that need per-field state
// (BCD: precision and decimals; byte arrays and strings: the units, the
// fixed length, the storage code page and the platform field) make one
// instance per field, owned by the caller (the dataset's mapper list).
//
// A conversion is a routine with its object (nullptr for static classes, the
// instance otherwise), chosen once when the dataset opens; a dataset keeps
// them in arrays by field number, so converting a field is one indirect call
// with no lookup.
//
// Every conversion stays within the field on both sides: the engine side is
// the field's stored length, the platform side the field's DataSize; a
// scan for a terminator never passes the units.
//
// Registries: by engine type (31 entries) and by platform type (38 entries),
// filled with the family on first use (zkRegisterVclFieldMappers) and
// emptied by zkUnregisterVclFieldMappers. They take no lock: change them only
// before other threads use them.
//
// Threads: a mapper instance is used by the thread of its dataset; class
// objects are constants.
#pragma once

#include <cstdint>
#include <memory>

#include "zkllConst.h"
#include "zkllMemoryManager.h"
#include "zkplDB.h"

class TzkFieldDescriptor;
class TzkBaseVclFieldMapper;

// A conversion routine with its object. Read: engine bytes -> platform
// buffer; write: platform buffer -> engine bytes.
using TzkFieldReadRoutine = void (*)(const TzkBaseVclFieldMapper* self, const void* engineBytes, void* vclBuffer);
using TzkFieldWriteRoutine = void (*)(const TzkBaseVclFieldMapper* self, const void* vclBuffer, void* engineBytes);
struct TzkFieldReadMethod {
  TzkFieldReadRoutine code = nullptr;
  const TzkBaseVclFieldMapper* object = nullptr;
};
struct TzkFieldWriteMethod {
  TzkFieldWriteRoutine code = nullptr;
  const TzkBaseVclFieldMapper* object = nullptr;
};

// The class side of a mapper class.
class TzkVclFieldMapperClass {
 public:
  virtual const char* ClassName() const noexcept = 0;
  // The engine field type served.
  virtual TzkFieldType EngineFieldType() const noexcept = 0;
  // The platform data type the class makes.
  virtual TFieldType VclDataType() const noexcept = 0;
  // Adds the class's part of a field's definition: type and size are set,
  // attributes only gain bits (faFixed for fixed-length strings, faReadonly
  // for RecRev).
  virtual void GetFieldDefInfo(const TzkFieldDescriptor& field, TFieldType& type, TFieldAttributes& attributes,
                               int& size) const = 0;
  // Sets both routines; answers the new instance (nullptr for a static
  // class, whose routines take no object).
  virtual std::unique_ptr<TzkBaseVclFieldMapper> GetConversions(const TzkFieldDescriptor& field,
                                                                TzkFieldReadMethod& read,
                                                                TzkFieldWriteMethod& write) const = 0;
  // The engine type and stored length for a platform field of `size`
  // (variable-size classes take the size as units after
  // UnitsForVclSize).
  virtual void EngineTypeForVcl(TFieldType vclType, int size, int32_t& length, TzkFieldType& engineType) const;
  // Units of a platform size; the size itself here.
  virtual int32_t UnitsForVclSize(int size) const noexcept { return size; }

 protected:
  TzkVclFieldMapperClass() = default;
  ~TzkVclFieldMapperClass() = default;
};

// The mapper instances' base, and the family's entry points.
class TzkBaseVclFieldMapper : public TzkObject {
 public:
  ~TzkBaseVclFieldMapper() override = default;
  TzkBaseVclFieldMapper(const TzkBaseVclFieldMapper&) = delete;
  TzkBaseVclFieldMapper& operator=(const TzkBaseVclFieldMapper&) = delete;

  // Both routines cleared; a hidden field gets nothing; otherwise the class
  // registered for the field's engine type sets them (nothing when none is
  // registered). Answers the instance of an instantiated class.
  static std::unique_ptr<TzkBaseVclFieldMapper> CreateMapper(const TzkFieldDescriptor& field,
                                                             TzkFieldReadMethod& read, TzkFieldWriteMethod& write);
  // Type ftUnknown, attributes and size 0 to start; a hidden field gets
  // faHiddenCol and faReadonly, a required one faRequired; the class
  // registered for the engine type adds its part. ftUnknown: no definition.
  static void GetFieldDefInfoFor(const TzkFieldDescriptor& field, TFieldType& type, TFieldAttributes& attributes,
                                 int& size);
  // length := 0; the class registered for the platform type answers; with
  // none `engineType` is left unchanged.
  static void EngineTypeForVclType(TFieldType vclType, int size, int32_t& length, TzkFieldType& engineType);

  // Registries (a class object lives for the process).
  static void RegisterEngineType(const TzkVclFieldMapperClass* cls) noexcept;
  static void RegisterVclType(TFieldType vclType, const TzkVclFieldMapperClass* cls) noexcept;
  static const TzkVclFieldMapperClass* ClassForEngineType(int engineType) noexcept;
  static const TzkVclFieldMapperClass* ClassForVclType(TFieldType vclType) noexcept;

  virtual const TzkVclFieldMapperClass& MapperClass() const noexcept = 0;
  // The field hook: called with the platform field made for the engine
  // field; string mappers remember a string field (its Transliterate
  // decides whether they translate code pages).
  virtual void FieldCreated(TField* field);

 protected:
  TzkBaseVclFieldMapper() = default;
};

// Fills both registries with the family; empties them.
void zkRegisterVclFieldMappers();
void zkUnregisterVclFieldMappers() noexcept;

// The text of a write that outgrows the field's units in the storage code
// page.
inline constexpr const char* SzkInsufficientTranslatedSize =
    "Insufficient field size after translation into storage codepage";
inline constexpr const char* SzkRecRevReadOnly = "RecRev fields are read-only";
