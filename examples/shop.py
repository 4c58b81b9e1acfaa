"""A small shop: customers, products and orders.

`resources` is the resource mapping (resource name -> document class) that the README's first
command compiles:

    python3 -m kem_compiler_jsoneditor compile examples.shop:resources out
"""

from datetime import date, datetime, time

from kem_engine import Document, EmbeddedDocumentField, ExternalField, ListField, action
from kem_fields import (
    BooleanField,
    DateField,
    DateTimeField,
    FloatField,
    IntField,
    StringField,
    TimeField,
)

COUNTRIES = ["DE", "FR", "GB", "NL", "US"]


class Address(Document):
    """A postal address, embedded in customers and orders."""

    street = StringField(required=True, max_length=120, sample="1 Main Street")
    postcode = StringField(required=True, regex=r"^[0-9A-Z -]{3,10}$", sample="12345")
    city = StringField(required=True, max_length=80, sample="Springfield")
    country = StringField(choices=COUNTRIES, default="US", sample="US")


class Customer(Document):
    """Someone who buys; identified by their e-mail address."""

    _key_fields = ["email"]

    email = StringField(
        required=True,
        description="Login and contact address",
        regex=r"^[^@\s]+@[^@\s]+$",
        sample="ann@example.com",
    )
    name = StringField(required=True, max_length=80, sample="Ann Smith")
    shipping_address = EmbeddedDocumentField(Address, description="Where orders are sent")
    billing_address = EmbeddedDocumentField(Address, description="Where invoices are sent")
    newsletter = BooleanField(default=False, description="Wants the monthly newsletter")
    customer_since = DateField(sample=date(2021, 3, 4))
    internal_note = StringField(
        hidden=True,
        description="For staff only",
        sample="Prefers phone calls.\nAsk before substituting items.",
    )

    @action(description="Send the customer a message")
    def send_message(self, subject: str, body: str) -> None: ...

    @action(description="Send a link for choosing a new password")
    def reset_password(self) -> None: ...


class Product(Document):
    """Something for sale; identified by its stock keeping unit."""

    _key_fields = ["sku"]

    sku = StringField(
        required=True,
        regex=r"^[A-Z]{3}-[0-9]{4}$",
        description="Stock keeping unit",
        sample="TSH-0001",
    )
    name = StringField(required=True, max_length=120, sample="T-shirt")
    category = StringField(
        required=True, choices=["clothing", "shoes", "accessories"], sample="clothing"
    )
    description = StringField(sample="Soft organic cotton.\nMachine washable at 40 degrees.")
    price = FloatField(required=True, value_min=0.0, description="Unit price in EUR", sample=19.9)
    stock = IntField(value_min=0, default=0, description="Units in the warehouse")
    sizes = ListField(
        StringField(choices=["XS", "S", "M", "L", "XL"]), description="Sizes on offer"
    )
    tags = ListField(StringField(max_length=20), description="Search keywords")
    purchase_price = FloatField(value_min=0.0, hidden=True, description="What we pay the supplier")
    internal_note = StringField(
        hidden=True, description="For staff only", sample="Reorder in March"
    )

    @action(description="Change the price")
    def reprice(self, new_price: float, reason: str) -> None: ...

    @action(description="Add units to the stock")
    def restock(self, quantity: int, expected_on: str) -> None: ...

    # A class-level action: its listing has no receiver. Annotations written as text ("list",
    # "str") count as those types; a parameter without annotation, a dict and collected
    # keywords become free-form objects.
    @action(description="Import products from a supplier's price list")
    @classmethod
    def import_price_list(
        cls, rows: "list", currency: "str", mapping: dict, source, **options
    ) -> None: ...


class LineItem(Document):
    """One line of an order."""

    _key_fields = ["sku"]

    sku = StringField(required=True, description="The product ordered", sample="TSH-0001")
    product = ExternalField(Product, description="The product document")
    quantity = IntField(required=True, value_min=1, default=1, sample=1)
    unit_price = FloatField(value_min=0.0, description="Price per unit at the time of the order")
    gift_wrap = BooleanField(default=False)


class Order(Document):
    """An order of a customer; identified by its number and year."""

    _key_fields = ["number", "year"]

    number = StringField(required=True, regex=r"^SO-[0-9]{6}$", sample="SO-000123")
    year = IntField(required=True, value_min=2000, value_max=2100, sample=2024)
    customer = ExternalField(Customer, description="Who placed the order")
    ordered_on = DateField(required=True, sample=date(2024, 5, 17))
    created_at = DateTimeField(
        display={"read_only": True},
        description="Set when the order is stored",
        sample=datetime(2024, 5, 17, 9, 30),
    )
    delivery_window = TimeField(description="Earliest delivery time of day", sample=time(9, 0))
    status = StringField(choices=["open", "paid", "shipped", "cancelled"], default="open")
    lines = ListField(EmbeddedDocumentField(LineItem), description="What was ordered")
    shipping_address = EmbeddedDocumentField(Address, description="Where the order goes")
    gifts_for = ExternalField(Customer, list_length=5, description="Other customers who get a copy")
    note = StringField(description="Delivery note", sample="Leave at the door.\nRing twice.")
    fraud_score = FloatField(hidden=True, value_min=0.0, value_max=1.0)

    @action(description="Record a payment")
    def mark_paid(self, amount: float, paid_on: str, reference: str) -> None: ...

    @action(description="Ship the order to an address", inputs={"payload": Address})
    def ship(self, payload) -> None: ...

    @action(description="Add products to the order", inputs={"products": Product})
    def add_products(self, products: list, note: str) -> None: ...

    @action(description="Move the order to another customer")
    def reassign(self, customer: Customer, notify: bool) -> None: ...

    @action(description="Cancel the order")
    def cancel(self, reason: str, refund: bool = True) -> None: ...


resources = {
    "customers": Customer,
    "products": Product,
    "orders": Order,
}
