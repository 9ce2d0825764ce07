// The Python classes of the module: how the module makes their types, and how the classes
// make each other's objects.
#pragma once

#include "python_api/conversions.hpp"

#include <memory>
#include <variant>

#include "channels/change_inbox.hpp"
#include "channels/ipc.hpp"
#include "circuit/reactive.hpp"

namespace fenlo::py {

// One shared circuit handle per semiring, in tag order.
using RCVariant = std::variant<SharedCircuit<LogProb>, SharedCircuit<MaxProduct>, SharedCircuit<Fuzzy>,
                               SharedCircuit<Boolean>, SharedCircuit<ProbGradient>,
                               SharedCircuit<CriticalExplanation>>;

// The type objects, made once by the module; each call returns a new reference.
Ref make_fenlo_type();               // py_fenlo.cpp
// Cancels every compilation running on a worker thread and waits for them to end (at most
// ten seconds): registered to run at interpreter exit, before static data is destroyed.
void stop_running_compiles();         // py_fenlo.cpp
Ref make_reactive_circuit_type();    // py_reactive_circuit.cpp
Ref make_shared_vector_type();       // py_writers.cpp, as the writer types
Ref make_probability_writer_type();
Ref make_density_writer_type();
Ref make_number_writer_type();
Ref make_boolean_writer_type();
Ref make_categorical_writer_type();
Ref make_inbox_type();               // py_live.cpp

// New Python objects around native values.
Ref wrap_circuit(RCVariant circuit);
Ref wrap_shared_vector(ValueHolder holder);
Ref typed_writer_to_py(TypedWriter writer);
Ref wrap_inbox(std::shared_ptr<ChangeInbox> inbox);

}  // namespace fenlo::py
