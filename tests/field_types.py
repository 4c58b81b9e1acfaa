"""The scalar field types, written once for every test: each field class of kem_fields, in the
order of the compiler's field_dict, with the type fragment its row gives a property."""

FIELD_ROWS = [
    ("DoubleField", {"type": "number"}),
    ("FloatField", {"type": "number"}),
    ("Int64Field", {"type": "integer"}),
    ("DateField", {"type": "string", "format": "date"}),
    ("TimestampField", {"type": "number"}),
    ("UInt64Field", {"type": "integer"}),
    ("Int32Field", {"type": "integer"}),
    ("Fixed64Field", {"type": "integer"}),
    ("Fixed32Field", {"type": "integer"}),
    ("DateTimeField", {"type": "string"}),
    ("TimeField", {"type": "string", "format": "time"}),
    ("ByteField", {"type": "string"}),
    ("CompressedStringField", {"type": "string"}),
    ("UInt32Field", {"type": "integer"}),
    ("SFixed32Field", {"type": "integer"}),
    ("SFixed64Field", {"type": "integer"}),
    ("IntField", {"type": "integer"}),
    ("BooleanField", {"type": "boolean"}),
    ("StringField", {"type": "string"}),
    ("DecimalField", {"type": "string"}),
    ("JsonField", {"type": "string"}),
]

FIELD_CLASS_NAMES = [name for name, _ in FIELD_ROWS]
