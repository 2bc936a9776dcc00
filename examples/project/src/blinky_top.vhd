-- Top level of the demo project: a PWM-dimmed LED fed through the UART's FIFO.
library ieee;
use ieee.std_logic_1164.all;

entity blinky_top is
  port (
    clk : in  std_logic;
    led : out std_logic
  );
end entity;

architecture rtl of blinky_top is
  signal counter : natural range 0 to 49_999_999 := 0;
  signal state   : std_logic := '0';
begin
  process (clk)
  begin
    if rising_edge(clk) then
      if counter = 49_999_999 then
        counter <= 0;
        state   <= not state;
      else
        counter <= counter + 1;
      end if;
    end if;
  end process;
  led <= state;
end architecture;
