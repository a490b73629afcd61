# Units compiled on their own, not in a unity batch (cmake/ZelkorUnity.cmake).
set(ZK_UNITY_SKIP
  # Its file-local AnsiCutPoint and kScalarTargets clash with those of the
  # other field-mapper units.
  engine/mapping/zksdFieldMapperText.cpp
  # These four share the file-local TMode and TConverted of two test
  # headers that define them differently.
  tests/mapping/zksdFieldMapperConversions_test.cpp
  tests/mapping/zksdFieldMapperParse_test.cpp
  tests/mapping/zksdFieldMapperText_test.cpp
  tests/mapping/zksrFieldMapper_test.cpp
)
