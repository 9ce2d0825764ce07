// The Python classes of the module and the shared handles they hold.
#pragma once

#include "python_api/conversions.hpp"

#include <memory>
#include <variant>

#include "channels/ipc.hpp"
#include "language/compiled.hpp"

namespace fenlo::py {

// One shared circuit handle per semiring, in tag order.
using RCVariant = std::variant<SharedCircuit<LogProb>, SharedCircuit<MaxProduct>, SharedCircuit<Fuzzy>,
                               SharedCircuit<Boolean>, SharedCircuit<ProbGradient>,
                               SharedCircuit<CriticalExplanation>>;

// One compiled model per semiring, in tag order.
using FenloVariant =
    std::variant<std::unique_ptr<CompiledFenlo<LogProb>>, std::unique_ptr<CompiledFenlo<MaxProduct>>,
                 std::unique_ptr<CompiledFenlo<Fuzzy>>, std::unique_ptr<CompiledFenlo<Boolean>>,
                 std::unique_ptr<CompiledFenlo<ProbGradient>>, std::unique_ptr<CompiledFenlo<CriticalExplanation>>>;

// The value holder a timed writer reads and its SharedVector edits.
using SharedValue = std::shared_ptr<Guarded<ValuePtr>>;

// A Python object holding one native value.
template <class T>
struct Holder {
  PyObject_HEAD
  T value;
};

using PyReactiveCircuit = Holder<RCVariant>;
using PyFenlo = Holder<std::shared_ptr<Guarded<FenloVariant>>>;
using PySharedVector = Holder<SharedValue>;
using PyProbabilityWriter = Holder<ProbabilityWriter>;
using PyDensityWriter = Holder<IpcDensityIntervalWriter>;
using PyNumberWriter = Holder<IpcNumberIntervalWriter>;
using PyBooleanWriter = Holder<BooleanWriter>;
using PyCategoricalWriter = Holder<CategoricalWriter>;

// The type objects, made once by the module; each call returns a new reference.
Ref make_fenlo_type();
Ref make_reactive_circuit_type();
Ref make_shared_vector_type();
Ref make_probability_writer_type();
Ref make_density_writer_type();
Ref make_number_writer_type();
Ref make_boolean_writer_type();
Ref make_categorical_writer_type();

// New Python objects around native values.
Ref wrap_circuit(RCVariant circuit);
Ref wrap_shared_vector(SharedValue holder);
Ref typed_writer_to_py(TypedWriter writer);

}  // namespace fenlo::py
